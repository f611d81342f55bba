#pragma once

// A doubly linked list threaded through its elements: joining and leaving
// cost no allocation, and an element leaves in constant time from whatever
// list holds it, which it knows.

#include <cstddef>

namespace http {

template <class T>
class IntrusiveList;

// An element's place in at most one list at a time. It leaves its list when
// it goes.
template <class T>
class ListLink {
 public:
  ListLink() = default;
  ~ListLink() { unlink(); }
  ListLink(const ListLink&) = delete;
  ListLink& operator=(const ListLink&) = delete;

  bool linked() const { return list_ != nullptr; }
  void unlink() {
    if (list_ != nullptr) list_->remove(*this);
  }

 private:
  friend class IntrusiveList<T>;
  IntrusiveList<T>* list_ = nullptr;
  ListLink* prev_ = nullptr;
  ListLink* next_ = nullptr;
  T* element_ = nullptr;
};

template <class T>
class IntrusiveList {
 public:
  IntrusiveList() = default;
  ~IntrusiveList() {
    while (!empty()) remove(*first_);
  }
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const { return first_ == nullptr; }
  std::size_t size() const { return size_; }
  T* front() const { return first_ != nullptr ? first_->element_ : nullptr; }

  // Adds `element` by its `link` at the end, unless the link is in a list.
  void push_back(T* element, ListLink<T>& link) {
    if (link.linked()) return;
    link.list_ = this;
    link.element_ = element;
    link.prev_ = last_;
    link.next_ = nullptr;
    if (last_ != nullptr)
      last_->next_ = &link;
    else
      first_ = &link;
    last_ = &link;
    ++size_;
  }

  // Takes the first element out; null when there is none.
  T* pop_front() {
    if (first_ == nullptr) return nullptr;
    T* element = first_->element_;
    remove(*first_);
    return element;
  }

 private:
  friend class ListLink<T>;
  void remove(ListLink<T>& link) {
    if (link.prev_ != nullptr)
      link.prev_->next_ = link.next_;
    else
      first_ = link.next_;
    if (link.next_ != nullptr)
      link.next_->prev_ = link.prev_;
    else
      last_ = link.prev_;
    link.list_ = nullptr;
    link.prev_ = link.next_ = nullptr;
    --size_;
  }

  ListLink<T>* first_ = nullptr;
  ListLink<T>* last_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace http
