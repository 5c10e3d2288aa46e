// The work stack of kvnl's tree walks. Trees can be as deep as they are long (a product
// built factor by factor nests a million levels along its first operand), so no walk
// recurses on the machine stack: each keeps its pending nodes here, on the heap.
#ifndef KVNL_NLSTACK_H
#define KVNL_NLSTACK_H

#include <cstdlib>
#include <type_traits>

template <class T>
class nlstack {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  nlstack() = default;
  nlstack(const nlstack &) = delete;
  nlstack &operator=(const nlstack &) = delete;
  ~nlstack() { std::free(items_); }

  // False when the stack cannot grow (nothing was pushed).
  [[nodiscard]] bool push(const T &item) {
    if (size_ == capacity_ && !grow()) return false;
    items_[size_++] = item;
    return true;
  }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The items in push order; valid until the next push.
  T *data() { return items_; }
  const T *data() const { return items_; }
  T pop() { return items_[--size_]; }
  // REQUIRES: !empty(). Forgets the top item; a walk that reads the fields of top() one by
  // one and then drops it avoids the wide load of pop(), which stalls on a frame that was
  // written field by field just before.
  void drop() { --size_; }
  // REQUIRES: !empty(). Valid until the next push.
  T &top() { return items_[size_ - 1]; }
  // Forgets the items and keeps the room for the next walk.
  void clear() { size_ = 0; }
  // Forgets the items from the n-th on.
  void truncate(size_t n) {
    if (n < size_) size_ = n;
  }
  // Hands the items (null when none were pushed) to the caller, who frees them; the stack
  // is empty afterwards.
  T *detach() {
    T *items = items_;
    items_ = nullptr;
    size_ = capacity_ = 0;
    return items;
  }

 private:
  bool grow() {
    const size_t capacity = capacity_ ? capacity_ * 2 : 64;
    void *items = std::realloc(items_, capacity * sizeof(T));
    if (!items) return false;
    items_ = static_cast<T *>(items);
    capacity_ = capacity;
    return true;
  }

  T *items_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

#endif
