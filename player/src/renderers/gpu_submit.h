// Submission of the renderer's GPU work and release on completion.
//
// Work is recorded on the caller's thread into a `CommandSlot` (its own
// command pool, descriptor pool and fence, so recording never contends with
// recycling) and handed to submit(). The "qm-gpu-submit" thread submits in
// call order, taking the device's queue lock only around vkQueueSubmit (the
// window's renderer may hold it for a whole frame: never a runtime worker's
// wait). The "qm-gpu-done" thread waits for each fence in order and then
// runs that submission's completion, which releases what the GPU used.
// Completions must not throw; one that does is logged and swallowed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "renderers/gpu_device.h"
#include "utils/result.h"

namespace player::renderers {

struct CommandSlot {
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkDescriptorPool descriptors = VK_NULL_HANDLE;  // reset with the slot; room for two frame bind groups
  VkFence fence = VK_NULL_HANDLE;
  VkQueryPool timestamps = VK_NULL_HANDLE;  // 3 timestamps, made on first use by GPU timing
};

class GpuSubmitter {
 public:
  static Result<std::shared_ptr<GpuSubmitter>> create(GpuDevicePtr dev);
  // Waits for everything submitted (bounded per fence), runs the remaining
  // completions, joins both threads and destroys the slots.
  ~GpuSubmitter();
  GpuSubmitter(const GpuSubmitter&) = delete;
  GpuSubmitter& operator=(const GpuSubmitter&) = delete;

  const GpuDevicePtr& device() const { return dev_; }

  // A slot in the recording state (command buffer begun, descriptor pool
  // reset). Any thread; the slot belongs to the caller until submit().
  Result<CommandSlot*> begin();
  // Ends the slot's command buffer and queues it. `after_submit` runs on the
  // submit thread right after vkQueueSubmit (also when it failed);
  // `on_complete` on "qm-gpu-done" once the GPU has finished (or the submit
  // failed), after which the slot is recycled.
  void submit(CommandSlot* slot, std::function<void()> after_submit, std::function<void()> on_complete);
  // Records with `record`, submits and waits for completion. Not on the
  // submit or done thread.
  Status run_blocking(const std::function<void(VkCommandBuffer)>& record);
  // Blocks until all work submitted before the call has completed and its
  // completions have run.
  void wait_idle();
  // Blocks until fewer than `n` submissions are unfinished: bounds the
  // frames (and their upload memory) in flight when the GPU falls behind.
  void wait_in_flight_below(uint64_t n);

 private:
  explicit GpuSubmitter(GpuDevicePtr dev) : dev_(std::move(dev)) {}
  struct Pending {
    CommandSlot* slot;
    std::function<void()> after_submit;
    std::function<void()> on_complete;
    bool submitted = false;
  };
  Result<CommandSlot*> make_slot();
  void submit_loop();
  void done_loop();
  void recycle(CommandSlot* slot);

  GpuDevicePtr dev_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<CommandSlot>> slots_;  // m_: every slot made
  std::vector<CommandSlot*> free_;                   // m_
  std::deque<Pending> to_submit_;                    // m_
  std::deque<Pending> in_flight_;                    // m_
  uint64_t queued_ = 0;                              // m_: submissions handed to submit()
  uint64_t finished_ = 0;                            // m_: completions run
  bool stop_ = false;                                // m_
  std::thread submit_thread_;
  std::thread done_thread_;
};

}  // namespace player::renderers
