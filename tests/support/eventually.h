// Waiting in tests for something another thread or process does, without fixed sleeps.
#pragma once

#include <chrono>
#include <thread>

// True as soon as pred() holds, checked every few milliseconds; false once the bound has
// passed without it.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
