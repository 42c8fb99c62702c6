// Planned edits of one prim spec: checked as a whole, then made as a whole.
#include <pybind11/pybind11.h>

#include "qv/interp.hpp"
#include "twinbook_results.hpp"

namespace twinbook::results {

SpecEdits::SpecEdits(py::object prim_spec) : prim_spec_(std::move(prim_spec)) {}

// A fresh view each time: a view keeps the names its prim spec had when it
// was made.
py::object SpecEdits::find(const std::string& name) const {
    return prim_spec_.attr("attributes").attr("get")(name);
}

void SpecEdits::plan(const std::string& name, py::handle type, py::object value, bool ours) {
    auto found = by_name_.find(name);
    size_t index;
    if (found == by_name_.end()) {
        index = attribute_list_.size();
        Attribute attribute{name, find(name), py::reinterpret_borrow<py::object>(type), py::none()};
        if (!attribute.spec.is_none()) attribute.type = attribute.spec.attr("typeName");
        attribute_list_.push_back(std::move(attribute));
        by_name_.emplace(name, index);
    } else {
        index = found->second;
    }
    attribute_list_[index].value = value;
    attribute_list_[index].planned = true;
    writes_.push_back({index, py::reinterpret_borrow<py::object>(type), std::move(value), ours});
}

void SpecEdits::set(const std::string& name, py::handle type, py::object value) {
    const size_t first = writes_.size();
    plan(name, type, std::move(value), true);
    steps_.push_back({first, writes_.size(), {}});
}

void SpecEdits::call(std::function<void()> step, const std::vector<NamedValue>& writes) {
    const size_t first = writes_.size();
    py::object string_type = sdf().attr("ValueTypeNames").attr("String");
    for (const NamedValue& write : writes) plan(write.name, string_type, write.value, false);
    steps_.push_back({first, writes_.size(), std::move(step)});
}

py::object SpecEdits::value_of(const std::string& name) const {
    auto found = by_name_.find(name);
    if (found != by_name_.end()) {
        const Attribute& attribute = attribute_list_[found->second];
        if (attribute.planned) return attribute.value;
        if (!attribute.spec.is_none()) return attribute.spec.attr("default");
        return py::none();
    }
    py::object spec = find(name);
    if (spec.is_none()) return py::none();
    return spec.attr("default");
}

void SpecEdits::check_fits(const Attribute& attribute, const Write& write) {
    // Our values are of the type we name; only an attribute declared with
    // another type needs a trial, made on a scratch layer of our own.
    if (write.type.equal(attribute.type)) return;
    if (!scratch_prim_) {
        scratch_layer_ = sdf().attr("Layer").attr("CreateAnonymous")();  // a spec does not keep its layer open
        scratch_prim_ = sdf().attr("CreatePrimInLayer")(scratch_layer_, "/trial");
    }
    py::object trial = sdf().attr("AttributeSpec")(scratch_prim_, "a" + std::to_string(scratch_count_++),
                                                    attribute.type);
    try {
        trial.attr("default") = write.value;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        throw std::runtime_error("Cannot write " + qv::repr(write.value) + " to " + attribute.name + " on " +
                                 qv::str(prim_spec_.attr("path")) + ": the attribute is declared as " +
                                 qv::str(attribute.type));
    }
}

void SpecEdits::check() {
    std::vector<py::object> declared;  // the type each attribute has when the write comes
    declared.reserve(attribute_list_.size());
    for (const Attribute& attribute : attribute_list_)
        declared.push_back(attribute.spec.is_none() ? py::object() : attribute.type);
    for (const Write& write : writes_) {
        const Attribute& attribute = attribute_list_[write.attribute];
        if (write.ours && !is_valid_attribute_name(attribute.name))
            throw py::value_error("Cannot write " + attribute.name + " on " + qv::str(prim_spec_.attr("path")) +
                                  ": not a valid USD attribute name");
        py::object& type = declared[write.attribute];
        if (!type) type = write.type;  // created by this write
        Attribute as_declared{attribute.name, attribute.spec, type, py::none()};
        check_fits(as_declared, write);
    }
}

void SpecEdits::undo() {
    for (size_t i = 0; i < attribute_list_.size(); ++i) {
        const Attribute& attribute = attribute_list_[i];
        py::object now = find(attribute.name);
        if (now.is_none()) continue;
        if (attribute.spec.is_none()) {
            prim_spec_.attr("RemoveProperty")(now);
        } else if (had_default_[i]) {
            now.attr("default") = old_values_[i];
        } else {
            now.attr("ClearDefaultValue")();
        }
    }
}

void SpecEdits::apply() {
    had_default_.assign(attribute_list_.size(), false);
    old_values_.assign(attribute_list_.size(), py::object());
    for (size_t i = 0; i < attribute_list_.size(); ++i) {
        const py::object& spec = attribute_list_[i].spec;
        if (spec.is_none()) continue;
        had_default_[i] = spec.attr("HasDefaultValue")().cast<bool>();
        if (had_default_[i]) old_values_[i] = spec.attr("default");
    }
    py::object block = sdf().attr("ChangeBlock")();
    block.attr("__enter__")();
    try {
        for (const Step& step : steps_) {
            if (step.call) {
                step.call();
                continue;
            }
            for (size_t w = step.first_write; w < step.last_write; ++w) {
                const Write& write = writes_[w];
                set_attribute(prim_spec_, attribute_list_[write.attribute].name, write.type, write.value);
            }
        }
    } catch (...) {
        // The change block closes before the prim spec is put back.
        try {
            block.attr("__exit__")(py::none(), py::none(), py::none());
            undo();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("restoring a prim spec after a failed save");
        }
        throw;
    }
    block.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace twinbook::results
