/*
 * Hands a bag shared ownership of the cancellable, with a fatal error when no std::shared_ptr owns
 * it.
 */
#include "architecture/Cancellable.h"

#include "architecture/Fatal.h"

namespace architecture {

void Cancellable::store(CancellableBag& bag) {
  auto self = weak_from_this().lock();
  if (!self) fatalError("Cancellable::store needs a cancellable held by a std::shared_ptr.");
  bag.add(std::move(self));
}

}  // namespace architecture
