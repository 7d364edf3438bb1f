/*
 * Allocates with the aligned operator new[], fills every slot with `fill`, and frees through a
 * deleter that calls the matching aligned delete[]. Held in a unique_ptr, so the buffer can be
 * moved but not copied, and its size stays fixed.
 */
#pragma once
// A fixed-size heap array aligned for vector loads and stores.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

template <class T, size_t Alignment = 32>
class AlignedBuffer {
 public:
  AlignedBuffer(size_t count, T fill)
      : data_(static_cast<T*>(::operator new[](count * sizeof(T), std::align_val_t{Alignment}))),
        size_(count) {
    std::fill_n(data_.get(), count, fill);
  }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size_; }
  const T* begin() const { return data_.get(); }
  const T* end() const { return data_.get() + size_; }

 private:
  struct Release {
    // The alignment here must equal the one given to new[], since aligned new and delete are
    // paired by std::align_val_t.
    void operator()(T* p) const { ::operator delete[](p, std::align_val_t{Alignment}); }
  };
  std::unique_ptr<T[], Release> data_;
  size_t size_;
};
