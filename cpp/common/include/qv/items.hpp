// Loops over caller data. pybind11's own loops over a dict or a list hand
// out borrowed handles (its list loop even keeps a pointer to the list's item
// array), and any Python code that the loop body runs (str(), float(), a
// comparison, a callback) may change the container and free the very entry
// in hand. These loops walk a copy of their own that holds every entry by a
// strong reference instead. A copy is always a new list: `py::list x(obj)`
// shares obj when it already is a list, and a mapping's items() may hand out
// a list that the mapping keeps. A dict that changes size while it is walked
// raises RuntimeError, as Python's own loop over it does, rather than
// silently carrying on with the entries it had.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace qv {
namespace py = pybind11;

using Item = std::pair<py::object, py::object>;

// `key, value = pair`, as the interpreter unpacks it: any iterable of exactly
// two, read no further than the one element that tells there are too many;
// ValueError for one or three, TypeError for what cannot be iterated.
Item unpack_pair(py::handle pair);

// The (key, value) pairs of a mapping, held strongly: an exact dict's own
// entries, any other mapping's items() (a dict subclass as Python code sees
// it), each pair unpacked as `for key, value in ...` unpacks it.
std::vector<Item> item_snapshot(py::handle mapping);

// `for key, value in mapping.items()`, over a copy:
//     for (const auto& [key, value] : qv::items(mapping)) ...
class Items {
public:
    explicit Items(py::handle mapping);

    class iterator {
    public:
        iterator(const Items* owner, std::size_t at) : owner_(owner), at_(at) {}
        const Item& operator*() const { return owner_->items_[at_]; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        // Asked before every entry and once at the end, which is when
        // Python's dict iterator looks at the dict's size.
        bool operator!=(const iterator& end) const {
            owner_->check_size();
            return at_ != end.at_;
        }

    private:
        const Items* owner_;
        std::size_t at_;
    };

    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, items_.size()}; }
    std::size_t size() const { return items_.size(); }

private:
    void check_size() const;

    py::object mapping_;
    Py_ssize_t dict_size_ = -1;  // a dict's size when the loop began; -1 for other mappings
    std::vector<Item> items_;
};

inline Items items(py::handle mapping) { return Items(mapping); }

// The elements of any iterable as a new list of our own: a loop over it
// stays valid whatever its body does to the original (a caller's list, say).
py::list elements(py::handle iterable);

}  // namespace qv
