/*
 * Runs work off the caller's thread. General tasks go to an unbounded pool, uploads and downloads
 * each go to a pool sized from the descriptor limit, and run_on_own_thread gives a task a detached
 * thread of its own. Each pool is created on its first use, so its size is fixed at that moment.
 */
#include "sidecar/tessivault-drive/background_task.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "common/task_pool.h"
#include "sidecar/tessivault-drive/descriptor_limit.h"

namespace tessivault {

// The pools are never destroyed: transfers still running at exit are not
// waited for.

void run_in_background(std::function<void()> task) {
  static qm::TaskPool* const pool = new qm::TaskPool(qm::TaskPool::kNoBound);
  pool->post(std::move(task));
}

// For example, a limit of 1024 allows 64 uploads and 128 downloads; a limit of 64 gives 4 uploads,
// raised to the floor of 8.
int64_t upload_limit() { return std::max<int64_t>(8, descriptor_limit() / 16); }

int64_t download_limit() { return std::max<int64_t>(8, descriptor_limit() / 8); }

void run_upload(std::function<void()> task) {
  static qm::TaskPool* const pool = new qm::TaskPool(static_cast<size_t>(upload_limit()));
  pool->post(std::move(task));
}

void run_download(std::function<void()> task) {
  static qm::TaskPool* const pool = new qm::TaskPool(static_cast<size_t>(download_limit()));
  pool->post(std::move(task));
}

void run_on_own_thread(std::string_view what, std::function<void()> task) {
  try {
    // If the thread cannot start, the process ends at once; _exit skips exit handlers, so stdio is
    // flushed first.
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "tessivault-drive: cannot start %.*s: %s\n", static_cast<int>(what.size()),
                 what.data(), e.what());
    std::fflush(nullptr);
    ::_exit(1);
  }
}

}  // namespace tessivault
