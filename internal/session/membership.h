// A viewer's place in a console, held by the task that lives as long as the viewer does.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace zc::session {

// Move-only: its end, on whatever way its holder ends, takes the viewer out of its console, and
// the console then applies its own last-one-out rule. `Console` befriends it for `leave`.
template <class Console> class Membership {
 public:
  Membership(std::shared_ptr<Console> console, std::uint64_t number)
      : console_(std::move(console)), number_(number) {}
  Membership(Membership&& other) noexcept
      : console_(std::move(other.console_)), number_(other.number_) {}
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;
  Membership& operator=(Membership&&) = delete;
  std::uint64_t number() const { return number_; }
  ~Membership() {
    if (console_) {
      console_->leave(number_);
    }
  }

 private:
  std::shared_ptr<Console> console_;
  std::uint64_t number_;
};

}  // namespace zc::session
