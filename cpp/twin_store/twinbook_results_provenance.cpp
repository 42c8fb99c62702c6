// The one write path of provenance key-value pairs: each pair becomes a
// String attribute, on a layer's prim spec or on a stage's prim.
#include <pybind11/pybind11.h>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/nested_writes.hpp"
#include "twinbook_results.hpp"

namespace twinbook::results {

namespace {

// UTF-8 of a str, or nothing for text that has none (lone surrogates).
bool utf8_of(py::handle text, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    out.assign(data, static_cast<size_t>(size));
    return true;
}

// hasattr(): only an AttributeError means "no such attribute"; any other
// error of the lookup propagates.
bool has_attribute(py::handle object, const char* name) {
    const int found = PyObject_HasAttrStringWithError(object.ptr(), name);
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

}  // namespace

std::vector<NamedValue> provenance_writes(const py::dict& kv, const std::string& ns) {
    std::vector<NamedValue> writes;
    writes.reserve(kv.size());
    // Texts are all made before anything is written: a value whose str()
    // fails stops the call with nothing written.
    for (const auto& [key, value] : qv::items(kv)) {
        std::string key_text;
        const bool named = utf8_of(py::str(key), key_text);
        py::str text(value);
        std::string name = ns + ":" + key_text;
        // A key that makes no attribute name (a bare number, a blank) is
        // left out rather than failing the pairs around it.
        if (!named || !is_valid_attribute_name(name)) continue;
        writes.push_back({std::move(name), std::move(text)});
    }
    return writes;
}

namespace {

qv::Hint<"Any"> write_provenance_attrs(qv::Hint<"Sdf.PrimSpec | Usd.Prim"> prim, qv::Hint<"dict[str, Any]"> kv,
                                       qv::Hint<"str"> ns) {
    qv::require(kv, qv::Kind::Dict, "kv");
    qv::require(ns, qv::Kind::Str, "ns");
    if (py::len(kv) == 0) return py::none();
    const std::vector<NamedValue> writes =
        provenance_writes(py::reinterpret_borrow<py::dict>(kv), qv::utf8(ns));
    if (has_attribute(prim, "attributes")) {
        SpecEdits edits(prim);
        py::object string_type = sdf().attr("ValueTypeNames").attr("String");
        for (const NamedValue& write : writes) edits.set(write.name, string_type, write.value);
        edits.check();
        edits.apply();
        return py::none();
    }
    py::object string_type = sdf().attr("ValueTypeNames").attr("String");
    for (const NamedValue& write : writes) prim.attr("CreateAttribute")(write.name, string_type).attr("Set")(write.value);
    return py::none();
}

}  // namespace

void register_provenance(py::module_& m) {
    m.def("write_provenance_attrs", &write_provenance_attrs, py::arg("prim"), py::arg("kv"), py::kw_only(),
          py::arg("ns") = "quenvar:provenance",
          "Write each pair of `kv` as the String attribute `<ns>:<key>` on a prim spec or a stage prim.",
          qv::writer_guard);
}

}  // namespace twinbook::results
