// The pull half of crateworks, shared between its two files: the progress
// model (crateworks_pull_progress.cpp) and the pull attempt with the image
// pull on top of it (crateworks_pull.cpp).
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qv/hint.hpp"

namespace crateworks {
namespace py = pybind11;

inline constexpr const char* kModule = "quenvar_platform.core.crateworks";

// One pull attempt's byte-weighted percent over all layers, and the count of
// finished layers. Lines are read as the interpreter holds them (code points,
// never re-encoded), with the same character classes the module's regular
// expressions use, so a line means the same here as to `_LAYER_LINE`.
class LayerProgress {
public:
    // Arguments as the interpreter gave them; exact types are checked here.
    LayerProgress(py::object layer_count, py::object total_bytes, py::object layer_ids);

    // `line` must be a str (checked); None or the aggregate percent.
    py::object feed(py::handle line);
    // (finished layers, planned layers or None)
    py::tuple layers() const;

    // The fields the class shows, as fresh interpreter objects.
    py::dict layers_field() const;
    double shown() const { return shown_; }
    std::size_t known_count() const { return known_count_; }
    py::object plan_layers() const { return plan_layers_; }
    py::object plan_bytes() const;
    py::frozenset want_ids() const;
    py::set done_layers() const;

private:
    struct Entry {
        std::string id;
        double done = 0.0;
        double total = 0.0;
    };
    template <class Ch>
    std::optional<double> feed_text(const Ch* s, std::size_t n);
    Entry& entry_for(const std::string& id);

    std::vector<Entry> entries_;  // in first-seen order, as the mapping shows them
    std::unordered_map<std::string, std::size_t> index_;
    double shown_ = 0.0;
    std::size_t known_count_ = 0;
    py::object plan_layers_;              // None or the planned count as given
    long long plan_layers_cap_ = 0;       // the same, saturated, for the readout
    std::optional<double> plan_bytes_;
    std::unordered_set<std::string> want_ids_;
    std::unordered_set<std::string> done_ids_;
};

// `_pull_percent` on a str (checked by the caller): None or the percent.
qv::Hint<"float | None"> pull_percent(qv::Hint<"str"> line);

// Terminal escape codes out, white space off both ends: the line `_emit`
// works on. `text` must be a str.
py::str clean_piece(py::handle text);

void register_progress(py::module_& m);

}  // namespace crateworks
