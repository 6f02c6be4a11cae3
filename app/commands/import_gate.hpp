// The gate the import and OCR commands hold while they stage or approve candidates, so that
// no two of them change a library's inbox at once. It carries no data; the handle is shared so
// that a command can keep holding it on a worker thread.
//
//   auto gate = kovrin::app::ImportGate{};             // open
//   auto held = gate.lock->lock();                      // closed until `held` goes
#pragma once

#include <memory>
#include <variant>

#include "base/poison_mutex.hpp"

namespace kovrin::app {

struct ImportGate {
  std::shared_ptr<PoisonMutex<std::monostate>> lock =
      std::make_shared<PoisonMutex<std::monostate>>();
};

}  // namespace kovrin::app
