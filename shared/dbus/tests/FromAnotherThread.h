#pragma once

#include <QCoreApplication>

#include <atomic>
#include <thread>

// Runs `work` on a thread of its own while this (the GUI) thread keeps serving bus calls, as
// another program would call in: a blocking call made on the serving thread itself could never be
// answered.
template <class F>
auto fromAnotherThread(F work) {
  std::atomic<bool> done = false;
  decltype(work()) result{};
  std::thread thread([&] {
    result = work();
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  thread.join();
  return result;
}
