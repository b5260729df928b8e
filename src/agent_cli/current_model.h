// The current-model cell: the display name of the model in use, written by
// the modes and by every switch, read by the prompt.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace fennowl {

class CurrentModelCell {
 public:
  explicit CurrentModelCell(std::string name = {}) : name_(std::move(name)) {}
  std::string get() const {
    std::shared_lock lk(mu_);
    return name_;
  }
  void set(std::string name) {
    std::unique_lock lk(mu_);
    name_ = std::move(name);
  }

 private:
  mutable std::shared_mutex mu_;
  std::string name_;
};

using CurrentModel = std::shared_ptr<CurrentModelCell>;

}  // namespace fennowl
