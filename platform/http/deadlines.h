#pragma once
// The time limits of one event loop's connections: one list per kind of wait, each sorted by
// deadline.
//
//   Wait           the kinds of wait, each with a list of its own
//   DeadlineEntry  what a connection carries to sit in one list, and what it does when the
//                  deadline passes or its loop stops
//   DeadlineLists  Arm (into a list, in its place), Disarm, Expire (every entry past a time)
//
// Every deadline of one kind is counted from the loop turn that sets it, with the same duration,
// so an entry armed now belongs at the tail: Arm looks from the tail, and Expire looks at the
// heads only. The one deadline set earlier than its wait, a request's read deadline taken up
// again after its answer was written, walks back from the tail to its place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::http {

using LoopClock = std::chrono::steady_clock;

enum class Wait : std::uint8_t { None, Read, Idle, Write, Linger };
// None included, so that a wait indexes its list directly.
inline constexpr std::size_t kWaitKinds = static_cast<std::size_t>(Wait::Linger) + 1;

// Membership of one list at a time. Its holder says what its deadline passing and a stop of its
// loop do, so that the loop calls the entry without knowing what holds it; a bare entry does
// nothing on either.
struct DeadlineEntry {
  virtual ~DeadlineEntry() = default;
  // Its deadline passed: it must leave its list (Disarm, or Arm into another).
  virtual void Expire() {}
  // Its loop stops taking connections: what is under way is finished.
  virtual void Stop() {}

  DeadlineEntry* prev = nullptr;
  DeadlineEntry* next = nullptr;
  LoopClock::time_point deadline;
  Wait wait = Wait::None;  // the list it is in; None: in none
};

class DeadlineLists {
 public:
  // Puts e into w's list with the deadline at, after every entry due no later; takes it out of
  // the list it was in first.
  void Arm(DeadlineEntry& e, Wait w, LoopClock::time_point at) {
    Disarm(e);
    e.wait = w;
    e.deadline = at;
    List& l = lists_[Index(w)];
    DeadlineEntry* before = l.tail;
    while (before && before->deadline > at) before = before->prev;
    e.prev = before;
    e.next = before ? before->next : l.head;
    if (e.prev) e.prev->next = &e;
    else l.head = &e;
    if (e.next) e.next->prev = &e;
    else l.tail = &e;
  }

  // Takes e out of its list, if it is in one.
  void Disarm(DeadlineEntry& e) {
    if (e.wait == Wait::None) return;
    List& l = lists_[Index(e.wait)];
    if (e.prev) e.prev->next = e.next;
    else l.head = e.next;
    if (e.next) e.next->prev = e.prev;
    else l.tail = e.prev;
    e.prev = e.next = nullptr;
    e.wait = Wait::None;
  }

  // The entry of w's list due first, or nullptr.
  DeadlineEntry* Head(Wait w) const { return lists_[Index(w)].head; }

  bool Empty() const {
    for (const List& l : lists_)
      if (l.head) return false;
    return true;
  }

  // Calls expire(e) for every entry due by now, list by list, the earliest first. expire must
  // take e out of its list (Disarm, or Arm into another).
  template <class Expire>
  void ExpireDue(LoopClock::time_point now, Expire&& expire) {
    for (List& l : lists_)
      while (l.head && l.head->deadline <= now) expire(*l.head);
  }

  // Calls fn(e) for every entry of every list, gathered first into out, so that fn may move
  // entries between lists. Out is a container of DeadlineEntry* that the caller reuses.
  template <class Out, class Fn>
  void ForEach(Out& out, Fn&& fn) const {
    out.clear();
    for (const List& l : lists_)
      for (DeadlineEntry* e = l.head; e; e = e->next) out.push_back(e);
    for (DeadlineEntry* e : out) fn(*e);
  }

 private:
  struct List {
    DeadlineEntry* head = nullptr;
    DeadlineEntry* tail = nullptr;
  };
  static constexpr std::size_t Index(Wait w) { return static_cast<std::size_t>(w); }
  List lists_[kWaitKinds];
};

}  // namespace platform::http
