#include "sidecar/tessivault-drive/background_task.h"

#include <memory>
#include <system_error>
#include <thread>

#include "common/task_pool.h"

namespace tessivault {

void run_in_background(std::function<void()> task) {
  // Never destroyed: transfers still running at exit are not waited for.
  static qm::TaskPool* const pool = new qm::TaskPool(kBackgroundThreads);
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
