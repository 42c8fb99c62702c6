// Planned edits of one prim spec: checked as a whole, then made as a whole.
#include <pybind11/pybind11.h>

#include "qv/interp.hpp"
#include "qv/layer_undo.hpp"
#include "twinbook_results.hpp"

namespace twinbook::results {

namespace {

// A name as text. Names are made from caller text with lone surrogates kept
// (text_of); such a name has no UTF-8 to store, and is refused with the
// UnicodeEncodeError that any other path storing that text raises.
py::str name_text(const std::string& name) {
    const auto size = static_cast<Py_ssize_t>(name.size());
    PyObject* text = PyUnicode_DecodeUTF8(name.data(), size, nullptr);
    if (text != nullptr) return py::reinterpret_steal<py::str>(text);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
    PyErr_Clear();
    py::str kept = qv::steal(PyUnicode_DecodeUTF8(name.data(), size, "surrogatepass"));
    qv::utf8(kept);  // the UnicodeEncodeError
    return kept;
}

}  // namespace

SpecEdits::SpecEdits(py::object prim_spec) : prim_spec_(std::move(prim_spec)) {}

// A fresh view each time: a view keeps the names its prim spec had when it
// was made.
py::object SpecEdits::find(const std::string& name) const {
    return prim_spec_.attr("attributes").attr("get")(name_text(name));
}

void SpecEdits::plan(const std::string& name, py::handle type, py::object value, bool ours) {
    auto [found, added] = by_name_.try_emplace(name, attribute_list_.size());
    if (added) {
        // An attribute keeps the type it is declared with, or gets the type
        // of the first write that creates it.
        py::object spec = find(name);
        py::object declared = spec.is_none() ? py::reinterpret_borrow<py::object>(type) : spec.attr("typeName");
        attribute_list_.push_back({name, std::move(spec), std::move(declared), py::none()});
    }
    attribute_list_[found->second].value = value;
    writes_.push_back({found->second, py::reinterpret_borrow<py::object>(type), std::move(value), ours});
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
    if (found != by_name_.end()) return attribute_list_[found->second].value;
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
    for (const Write& write : writes_) {
        const Attribute& attribute = attribute_list_[write.attribute];
        if (write.ours && !is_valid_attribute_name(attribute.name))
            throw py::value_error("Cannot write " + attribute.name + " on " + qv::str(prim_spec_.attr("path")) +
                                  ": not a valid USD attribute name");
        check_fits(attribute, write);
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

void SpecEdits::note_old_values() {
    had_default_.assign(attribute_list_.size(), false);
    old_values_.assign(attribute_list_.size(), py::object());
    for (size_t i = 0; i < attribute_list_.size(); ++i) {
        const py::object& spec = attribute_list_[i].spec;
        if (spec.is_none()) continue;
        had_default_[i] = spec.attr("HasDefaultValue")().cast<bool>();
        if (had_default_[i]) old_values_[i] = spec.attr("default");
    }
}

void SpecEdits::make() {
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
}

void SpecEdits::apply() {
    note_old_values();
    qv::LayerUndo(prim_spec_.attr("layer"), [this] { undo(); }).edit([this] { make(); });
}

void SpecEdits::commit(py::handle layer) {
    check();
    note_old_values();
    edit_and_save(layer, [this] { make(); }, [this] { undo(); });
}

}  // namespace twinbook::results
