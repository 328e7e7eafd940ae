/*
 * Estimates the server's clock from ping samples kept in a ring. The offset comes from the sample
 * with the shortest round trip, since its halfway guess can be wrong by the least.
 */
#include "party/clock.h"

#include "party/sat.h"

namespace party::clock {

std::int64_t session_ms(std::chrono::steady_clock::time_point epoch, std::chrono::steady_clock::time_point now) {
  using namespace std::chrono;
  const auto since = now - epoch;
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  // Checked before the multiplication below, which could otherwise overflow.
  if (secs.count() > sat::kMax / 1000) return sat::kMax;
  if (secs.count() < sat::kMin / 1000) return sat::kMin;
  return sat::add(secs.count() * 1000, nanos.count() / 1'000'000);
}

std::int64_t session_ms(std::chrono::steady_clock::time_point epoch) {
  return session_ms(epoch, std::chrono::steady_clock::now());
}

void ClockSync::push(Sample s) {
  if (count_ == kSamples) {
    // Full: the oldest slot is overwritten and the next oldest becomes the head.
    ring_[head_] = s;
    head_ = (head_ + 1) % kSamples;
    return;
  }
  ring_[(head_ + count_) % kSamples] = s;
  ++count_;
}

void ClockSync::add(std::int64_t sent_ms, std::int64_t arrived_ms, std::int64_t server_ms) {
  std::int64_t rtt = sat::sub(arrived_ms, sent_ms);
  if (rtt < 0) rtt = 0;
  // A round trip at or past the seed's mark would read as "unknown".
  if (rtt >= kUnknownRtt) rtt = kUnknownRtt - 1;
  // Sent at 1000, arrived at 1100, server 5060: the round trip is 100 and the offset 5060 - 1050 =
  // 4010.
  push({rtt, sat::sub(server_ms, sat::add(sent_ms, rtt / 2))});
}

void ClockSync::seed(std::int64_t server_ms, std::int64_t arrived_ms) {
  if (count_ != 0) return;
  // The unknown round trip loses to every measured one in offset().
  push({kUnknownRtt, sat::sub(server_ms, arrived_ms)});
}

std::optional<std::int64_t> ClockSync::best_rtt() const {
  if (count_ == 0) return std::nullopt;
  std::int64_t best = at(0).rtt_ms;
  for (std::size_t i = 1; i < count_; ++i)
    if (at(i).rtt_ms < best) best = at(i).rtt_ms;
  if (best >= kUnknownRtt) return std::nullopt;
  return best;
}

std::int64_t ClockSync::offset() const {
  if (count_ == 0) return 0;
  Sample best = at(0);
  for (std::size_t i = 1; i < count_; ++i)
    if (at(i).rtt_ms < best.rtt_ms) best = at(i);  // strict: the oldest of equals stays
  return best.offset_ms;
}

}  // namespace party::clock
