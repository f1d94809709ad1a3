// A value kept on the heap: copies copy the value, comparison compares it.
// Large alternatives of a std::variant go in one, so the variant costs a
// pointer and a tag instead of its largest member. A moved-from box holds
// nothing; it may only be assigned to or destroyed.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace nimbrel::util {

template <class T>
class Box {
public:
    using value_type = T;

    Box() : p_(std::make_unique<T>()) {}
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit, like the value itself
    Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) p_ = std::make_unique<T>(*other.p_);
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

private:
    std::unique_ptr<T> p_;
};

template <class T>
struct is_box : std::false_type {};
template <class T>
struct is_box<Box<T>> : std::true_type {};

// The value behind a box, or the value itself.
template <class T>
struct unboxed {
    using type = T;
};
template <class T>
struct unboxed<Box<T>> {
    using type = T;
};
template <class T>
using unboxed_t = typename unboxed<T>::type;

template <class T>
const T& unbox(const T& v) {
    return v;
}
template <class T>
const T& unbox(const Box<T>& v) {
    return *v;
}

}  // namespace nimbrel::util
