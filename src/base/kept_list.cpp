/*
 * Links the lists of each thread into a doubly linked chain that needs no lock, being
 * thread_local: constructing a list pushes it at the head, destroying it unlinks it, and the trim
 * walks it.
 */
#include "base/kept_list.h"

namespace base {

namespace {

struct ThreadLists {
    KeptListLink* first = nullptr;
    std::chrono::steady_clock::time_point last_trim{};
};

constinit thread_local ThreadLists thread_lists;

}  // namespace

KeptListLink::KeptListLink() {
    next_ = thread_lists.first;
    if (next_ != nullptr) next_->prev_ = this;
    thread_lists.first = this;
}

KeptListLink::~KeptListLink() {
    if (prev_ != nullptr) {
        prev_->next_ = next_;
    } else {
        thread_lists.first = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
}

void trim_kept_lists(std::chrono::steady_clock::time_point now) {
    // After a trim at 5.0 s, a call at 5.4 s returns here and one at 6.0 s trims.
    if (now - thread_lists.last_trim < KeptListLink::kTrimPeriod) return;
    thread_lists.last_trim = now;
    for (KeptListLink* list = thread_lists.first; list != nullptr; list = list->next_) list->trim();
}

}  // namespace base
