#include "sidecar/tessivault-drive/background_task.h"

#include <algorithm>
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

void run_on_own_thread(std::function<void()> task) {
  // Shared, so the task (and what it captured) is never copied.
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  try {
    std::thread([shared] { (*shared)(); }).detach();
    return;
  } catch (const std::system_error&) {
    // No thread could be started; the task has not run.
  }
  (*shared)();
}

}  // namespace tessivault
