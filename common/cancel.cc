#include "common/cancel.h"

#include <algorithm>
#include <utility>

namespace qm {
namespace {

thread_local CancelSource* t_current = nullptr;

}  // namespace

void CancelSource::cancel() {
  std::lock_guard lock(mu_);
  // Set under mu_: a wake registered after this sees the flag in its wait's
  // condition, one registered before is run here.
  cancelled_.store(true, std::memory_order_release);
  for (const auto* wake : wakes_) (*wake)();
}

CancelScope::CancelScope(CancelSource* source) : previous_(t_current) { t_current = source; }

CancelScope::~CancelScope() { t_current = previous_; }

bool cancelled() { return t_current != nullptr && t_current->cancelled(); }

CancelWake::CancelWake(std::function<void()> wake) : source_(t_current), wake_(std::move(wake)) {
  if (source_ == nullptr) return;
  std::lock_guard lock(source_->mu_);
  source_->wakes_.push_back(&wake_);
}

CancelWake::~CancelWake() {
  if (source_ == nullptr) return;
  // Waits for a cancel() running the wake: after this, nothing calls it.
  std::lock_guard lock(source_->mu_);
  auto& wakes = source_->wakes_;
  wakes.erase(std::find(wakes.begin(), wakes.end(), &wake_));
}

}  // namespace qm
