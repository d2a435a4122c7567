// Objects shared by command tasks, registered once by type by the setup hook
// and looked up by the router.
//
// Threading: registration happens on the GTK thread before the first command
// runs; lookups may come from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace heathstall::shell {

class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mu_);
    objects_[std::type_index(typeid(T))] = std::move(object);
  }

  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace heathstall::shell
