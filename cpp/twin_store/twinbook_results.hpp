// The results side of the twin store: what its files share.
//
// A save edits many attributes of one prim spec in a layer that other
// callers in the process may hold open and save later. So a save plans its
// edits first, checks that every one of them can be made, and only then
// makes them. A call that raises all the same, at an edit, at a listener
// told of the edits or at the save, leaves the open layer exactly as it
// found it.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "twinbook.hpp"

namespace twinbook::results {

struct NamedValue {
    std::string name;
    py::object value;
};

class SpecEdits {
public:
    explicit SpecEdits(py::object prim_spec);

    // Plans `name` = `value`; `type` is the attribute's type if it is created.
    void set(const std::string& name, py::handle type, py::object value);

    // Plans a step that someone else carries out (a module function that
    // tests may replace), declaring the String attributes that it writes so
    // that they are checked and, on failure, put back too.
    void call(std::function<void()> step, const std::vector<NamedValue>& writes);

    // The value `name` has once the edits planned so far are made: the last
    // planned value, else the attribute's current default, else None.
    py::object value_of(const std::string& name) const;

    // Raises, before anything is edited, for a name USD refuses or a value
    // that an attribute's declared type cannot hold.
    void check();

    // Makes the edits in plan order, in one change block. A call that
    // raises, as the block closes too, leaves the prim spec's layer as it
    // was (qv::LayerUndo).
    void apply();

    // check(), then the edits made and the layer saved (edit_and_save): a
    // call that raises or a save that fails takes the edits back out of the
    // open layer before the error goes on, or the next save of that layer,
    // by anyone, would write what this one reported as not saved.
    void commit(py::handle layer);

private:
    struct Attribute {
        std::string name;
        py::object spec;   // the existing spec, or None
        py::object type;   // the declared type, or the type it is created with
        py::object value;  // the last value planned
    };
    struct Write {
        size_t attribute;
        py::object type;
        py::object value;
        bool ours;  // a name this save made up (someone else's step checks its own)
    };
    struct Step {
        size_t first_write;  // writes [first_write, last_write) belong to this step
        size_t last_write;
        std::function<void()> call;  // empty: make the writes ourselves
    };

    void plan(const std::string& name, py::handle type, py::object value, bool ours);
    void note_old_values();
    void make();
    // Puts the prim spec back as it was before make(), from wherever that
    // stopped.
    void undo();
    void check_fits(const Attribute& attribute, const Write& write);

    py::object find(const std::string& name) const;

    py::object prim_spec_;
    std::vector<Attribute> attribute_list_;
    std::unordered_map<std::string, size_t> by_name_;
    std::vector<Write> writes_;
    std::vector<Step> steps_;
    std::vector<bool> had_default_;  // per attribute, as make() found it
    std::vector<py::object> old_values_;
    py::object scratch_layer_;
    py::object scratch_prim_;
    int scratch_count_ = 0;
};

// The attributes that write_provenance_attrs writes for `kv` under `ns`:
// name and text of each pair, in order, leaving out keys that make no
// valid attribute name.
std::vector<NamedValue> provenance_writes(const py::dict& kv, const std::string& ns);

// Python's str() of `value` as UTF-8 (lone surrogates kept as such).
std::string text_of(py::handle value);

void register_writer(py::module_& m);      // twinbook_results.cpp
void register_entry(py::module_& m);       // twinbook_results_entry.cpp
void register_targets(py::module_& m);     // twinbook_results_targets.cpp
void register_provenance(py::module_& m);  // twinbook_results_provenance.cpp

}  // namespace twinbook::results
