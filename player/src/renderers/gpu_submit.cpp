/*
 * Submits recorded command buffers to the Vulkan queue on one thread and waits for them on
 * another. begin hands out a slot ready for recording, submit queues it, submit_loop sends it to
 * the GPU, and done_loop waits for its fence, runs the completion and frees the slot for reuse.
 * Both queues are first in, first out, so completions follow the order of submission. m_ guards
 * the queues, slot lists and counters, and cv_ wakes the threads and the waiters alike.
 */
#include "renderers/gpu_submit.h"

#include <pthread.h>

#include <chrono>
#include <exception>

#include "renderers/vk_util.h"
#include "utils/log.h"

namespace player::renderers {
namespace {

constexpr std::string_view kTarget = "player::renderers::video";
// Fence waits are sliced so shutdown is noticed; a fence still unsignalled
// after this long at shutdown is given up on (device hung or lost).
constexpr uint64_t kWaitSliceNs = 100'000'000;
constexpr auto kShutdownWait = std::chrono::seconds(5);

// An exception leaving a thread's function would end the process, so it is caught and logged.
// Clearing f releases its captures at once rather than when the Pending goes away.
void run_noexcept(std::function<void()>& f, std::string_view what) {
  if (!f) return;
  try {
    f();
  } catch (const std::exception& e) {
    QM_ERROR(kTarget, "[renderer] {} threw: {}", what, e.what());
  } catch (...) {
    QM_ERROR(kTarget, "[renderer] {} threw", what);
  }
  f = nullptr;
}

}  // namespace

Result<std::shared_ptr<GpuSubmitter>> GpuSubmitter::create(GpuDevicePtr dev) {
  std::shared_ptr<GpuSubmitter> s(new GpuSubmitter(std::move(dev)));
  // The threads hold a raw pointer because a shared one would keep the object alive and its
  // destructor, which stops them, would never run.
  s->submit_thread_ = std::thread([raw = s.get()] {
    pthread_setname_np(pthread_self(), "qm-gpu-submit");
    raw->submit_loop();
  });
  s->done_thread_ = std::thread([raw = s.get()] {
    pthread_setname_np(pthread_self(), "qm-gpu-done");
    raw->done_loop();
  });
  return s;
}

// Both loops finish the queued work before they return, and only then are the slots destroyed. The
// last reference must not be dropped inside a callback, since a thread cannot join itself.
GpuSubmitter::~GpuSubmitter() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  submit_thread_.join();
  done_thread_.join();
  for (auto& slot : slots_) {
    vkDestroyFence(dev_->device, slot->fence, nullptr);
    if (slot->timestamps != VK_NULL_HANDLE) vkDestroyQueryPool(dev_->device, slot->timestamps, nullptr);
    vkDestroyDescriptorPool(dev_->device, slot->descriptors, nullptr);
    vkDestroyCommandPool(dev_->device, slot->pool, nullptr);
  }
}

Result<CommandSlot*> GpuSubmitter::make_slot() {
  auto slot = std::make_unique<CommandSlot>();
  VkDevice d = dev_->device;
  VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pci.queueFamilyIndex = dev_->queue_family;
  if (VkResult r = vkCreateCommandPool(d, &pci, nullptr, &slot->pool); r != VK_SUCCESS) {
    return Err(vk_error("vkCreateCommandPool", r));
  }
  VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = slot->pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkResult r = vkAllocateCommandBuffers(d, &ai, &slot->cmd);
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4},
                                        {VK_DESCRIPTOR_TYPE_SAMPLER, 1},
                                        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
  VkDescriptorPoolCreateInfo dci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dci.maxSets = 2;
  dci.poolSizeCount = 4;
  dci.pPoolSizes = sizes;
  if (r == VK_SUCCESS) r = vkCreateDescriptorPool(d, &dci, nullptr, &slot->descriptors);
  VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (r == VK_SUCCESS) r = vkCreateFence(d, &fci, nullptr, &slot->fence);
  if (r != VK_SUCCESS) {
    // The fence is created last, so on failure there is none to destroy; the command buffer goes
    // with its pool.
    if (slot->descriptors != VK_NULL_HANDLE) vkDestroyDescriptorPool(d, slot->descriptors, nullptr);
    vkDestroyCommandPool(d, slot->pool, nullptr);
    return Err(vk_error("creating a command slot", r));
  }
  std::lock_guard lock(m_);
  slots_.push_back(std::move(slot));
  return slots_.back().get();
}

Result<CommandSlot*> GpuSubmitter::begin() {
  CommandSlot* slot = nullptr;
  {
    std::lock_guard lock(m_);
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    }
  }
  if (slot == nullptr) {
    QM_TRY(slot, make_slot());
  }
  // Vulkan forbids resetting a pool still in use by the GPU, so done_loop returns a slot only
  // after its fence wait.
  vkResetCommandPool(dev_->device, slot->pool, 0);
  vkResetDescriptorPool(dev_->device, slot->descriptors, 0);
  VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (VkResult r = vkBeginCommandBuffer(slot->cmd, &bi); r != VK_SUCCESS) {
    recycle(slot);
    return Err(vk_error("vkBeginCommandBuffer", r));
  }
  return slot;
}

void GpuSubmitter::recycle(CommandSlot* slot) {
  std::lock_guard lock(m_);
  free_.push_back(slot);
}

void GpuSubmitter::submit(CommandSlot* slot, std::function<void()> after_submit, std::function<void()> on_complete) {
  {
    std::lock_guard lock(m_);
    to_submit_.push_back(Pending{slot, std::move(after_submit), std::move(on_complete)});
    ++queued_;
  }
  cv_.notify_all();
}

void GpuSubmitter::submit_loop() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !to_submit_.empty(); });
    if (to_submit_.empty()) return;  // stopping with nothing left
    Pending p = std::move(to_submit_.front());
    to_submit_.pop_front();
    lock.unlock();
    VkResult r = vkEndCommandBuffer(p.slot->cmd);
    if (r == VK_SUCCESS) {
      // vkQueueSubmit needs an unsignalled fence, and that of a reused slot is still signalled
      // from its previous use.
      vkResetFences(dev_->device, 1, &p.slot->fence);
      VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
      si.commandBufferCount = 1;
      si.pCommandBuffers = &p.slot->cmd;
      auto queue_lock = dev_->lock_queue();
      r = vkQueueSubmit(dev_->queue, 1, &si, p.slot->fence);
    }
    if (r != VK_SUCCESS) QM_ERROR(kTarget, "[renderer] submit failed: {}", vk_text(r));
    p.submitted = r == VK_SUCCESS;
    // Runs even when the submit failed, and before the entry reaches in_flight_, so it always
    // precedes on_complete.
    run_noexcept(p.after_submit, "after-submit step");
    lock.lock();
    in_flight_.push_back(std::move(p));
    cv_.notify_all();
  }
}

void GpuSubmitter::done_loop() {
  std::unique_lock lock(m_);
  for (;;) {
    // An empty in_flight_ is not enough to stop on, as submit_loop may still be holding an entry;
    // equal counters show that nothing is left.
    cv_.wait(lock, [&] { return !in_flight_.empty() || (stop_ && finished_ == queued_); });
    if (in_flight_.empty()) return;
    Pending p = std::move(in_flight_.front());
    in_flight_.pop_front();
    lock.unlock();
    // Nothing would signal the fence of a failed submit, so its wait is skipped.
    if (p.submitted) {
      std::chrono::steady_clock::time_point give_up{};
      for (;;) {
        VkResult r = vkWaitForFences(dev_->device, 1, &p.slot->fence, VK_TRUE, kWaitSliceNs);
        if (r != VK_TIMEOUT) {
          if (r != VK_SUCCESS) QM_ERROR(kTarget, "[renderer] waiting for the GPU failed: {}", vk_text(r));
          break;
        }
        bool stopping;
        {
          std::lock_guard g(m_);
          stopping = stop_;
        }
        if (!stopping) continue;
        const auto now = std::chrono::steady_clock::now();
        if (give_up == std::chrono::steady_clock::time_point{}) give_up = now + kShutdownWait;
        if (now >= give_up) {
          QM_ERROR(kTarget, "[renderer] GPU work did not finish within {} s at shutdown",
                   std::chrono::duration_cast<std::chrono::seconds>(kShutdownWait).count());
          break;
        }
      }
    }
    run_noexcept(p.on_complete, "completion");
    lock.lock();
    free_.push_back(p.slot);
    // Counted after the completion has run, so wait_idle returns only once the callbacks are done.
    ++finished_;
    cv_.notify_all();
  }
}

Status GpuSubmitter::run_blocking(const std::function<void(VkCommandBuffer)>& record) {
  QM_TRY(CommandSlot * slot, begin());
  record(slot->cmd);
  submit(slot, nullptr, nullptr);
  // Waits for everything queued so far, not just this recording.
  wait_idle();
  return ok_status();
}

// With 5 queued and 3 finished, n = 3 returns at once and n = 2 waits for one more. n must be at
// least 1, as an unsigned count is never below 0.
void GpuSubmitter::wait_in_flight_below(uint64_t n) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return queued_ - finished_ < n; });
}

void GpuSubmitter::wait_idle() {
  std::unique_lock lock(m_);
  // Fixing the target now keeps later submissions from prolonging the wait. Calling this from a
  // callback would block forever, because that callback's own entry is not yet counted as
  // finished.
  const uint64_t target = queued_;
  cv_.wait(lock, [&] { return finished_ >= target; });
}

}  // namespace player::renderers
