// Host hardware probe, resource gate and case override filter: the module,
// its three records and the helpers its parts share.
#include "hostprobe.hpp"

#include <vector>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/interp.hpp"
#include "qv/pyclass.hpp"

namespace hostprobe {

namespace {
// The module itself, held for the life of the process: its attributes are
// this module's globals, read at call time.
PyObject* g_module = nullptr;
}  // namespace

// Looks the name up on the module object at every call, so a value assigned to the module after
// import is what the caller gets. A missing name raises AttributeError as a C++ exception.
py::object module_attr(const char* name) {
    PyObject* value = PyObject_GetAttrString(g_module, name);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// Interns the text on first use and keeps that reference in the mutable member, never releasing
// it, so later calls return the same pointer. The constructor does no Python work, so global Names
// can exist before the interpreter does, but the first get() needs it running.
py::handle Name::get() const {
    if (!interned_) {
        interned_ = PyUnicode_InternFromString(text_);
        if (!interned_) throw py::error_already_set();
    }
    return interned_;
}

py::object attr(py::handle obj, const Name& name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.get().ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object get(py::handle mapping, const Name& key) {
    // Only an exact dict takes the fast path. A dict subclass or any other mapping goes through
    // its own get method, so an overridden get is honoured.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.get().ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(value ? value : Py_None);
    }
    return mapping.attr("get")(key.get());
}

py::object call(py::handle callable, std::initializer_list<py::handle> args,
                std::initializer_list<std::pair<const Name*, py::handle>> kwargs) {
    // Slot 0 stays empty so that PY_VECTORCALL_ARGUMENTS_OFFSET may be passed below, which lets
    // the callee use the slot just before the arguments. Keyword values follow the positionals in
    // one array, and names lists their names in the same order.
    std::vector<PyObject*> stack{nullptr};  // a free slot ahead of the arguments
    for (py::handle arg : args) stack.push_back(arg.ptr());
    py::tuple names(kwargs.size());
    std::size_t i = 0;
    for (const auto& [name, value] : kwargs) {
        names[i++] = name->get();
        stack.push_back(value.ptr());
    }
    // nargsf counts only the positionals, and kwnames is null when there are no keywords. Example:
    // call(f, {a}, {{&k, v}}) builds [_, a, v] with nargs 1 and names ('k',).
    PyObject* result = PyObject_Vectorcall(callable.ptr(), stack.data() + 1,
                                           args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kwargs.size() ? names.ptr() : nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object module_attr(const Name& name) { return attr(g_module, name); }

bool is_mapping(py::handle value) {
    return PyDict_Check(value.ptr()) || py::isinstance(value, qv::import("collections.abc").attr("Mapping"));
}

py::object or_else(const std::function<py::object()>& step, py::object fallback) {
    try {
        return step();
    } catch (py::error_already_set& e) {
        // Errors deriving from Exception give the fallback, and pybind11's own exception types
        // caught below do too. KeyboardInterrupt, SystemExit and any other C++ exception
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (py::builtin_exception&) {
    }
    return fallback;
}

void require_workspace(py::handle workspace) {
    if (workspace.is_none() || qv::is_exact(workspace, qv::Kind::Str)) return;
    if (py::isinstance(workspace, qv::import("os").attr("PathLike"))) return;
    throw py::type_error("workspace must be str, os.PathLike or None, not " + qv::type_name(workspace));
}

py::int_ int_from_digits(const std::string& digits) {
    // An empty string raises ValueError here, so callers make sure at least one digit is present.
    PyObject* value = PyLong_FromString(digits.c_str(), nullptr, 10);
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(value);
}

py::object floor_div(py::handle a, py::handle b) {
    // This uses Python floor semantics, so -7 // 2 is -4, and a zero divisor raises
    // ZeroDivisionError.
    PyObject* value = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

namespace {

// A field spec is (name, type), or (name, type, dataclasses.field(default=...)) when the field has
// a default.
py::object field(const char* name, const char* type) { return py::make_tuple(name, type); }

py::object field(const char* name, const char* type, py::object default_value) {
    py::object make = qv::import("dataclasses").attr("field");
    return py::make_tuple(name, type, make(py::arg("default") = default_value));
}

// Plain mutable records: value equality only within the very same class, and
// a printable form of the class name with name=repr(value) for each field.
void define_records(py::module_& m) {
    py::list probe_fields;
    probe_fields.append(field("ram_mb", "int"));
    probe_fields.append(field("vram_mb", "int | None"));
    probe_fields.append(field("cpu_cores", "int"));
    probe_fields.append(field("arch", "str"));
    probe_fields.append(field("disk_mb", "int"));
    py::dict probe_ns;
    probe_ns["__doc__"] = "What the host offers a solver: memory, GPU memory, cores, architecture, disk (MB).";
    qv::make_record(m, "HardwareProbe", probe_fields, probe_ns);

    py::list requirement_fields;
    // Every requirement field has a default: None for the minimums and the architecture list,
    // False for gpu_required.
    requirement_fields.append(field("min_ram_mb", "int | None", py::none()));
    requirement_fields.append(field("min_vram_mb", "int | None", py::none()));
    requirement_fields.append(field("min_disk_mb", "int | None", py::none()));
    requirement_fields.append(field("arch", "list[str] | None", py::none()));
    requirement_fields.append(field("gpu_required", "bool", py::bool_(false)));
    py::dict requirement_ns;
    requirement_ns["__doc__"] = "The minimum hardware a solver declares; None means not declared.";
    qv::make_record(m, "SolverRequirements", requirement_fields, requirement_ns);

    py::list gate_fields;
    gate_fields.append(field("solver", "str"));
    gate_fields.append(field("passed", "bool"));
    gate_fields.append(field("severity", "str"));
    gate_fields.append(field("messages", "list[str]"));
    py::dict gate_ns;
    gate_ns["__doc__"] = "The resource gate's verdict: always passed; severity \"pass\" or \"warn\" with its lines.";
    qv::make_record(m, "GateResult", gate_fields, gate_ns);
}

}  // namespace
}  // namespace hostprobe

PYBIND11_MODULE(hostprobe, m) {
    qv::install_exit_barrier();
    m.doc() = "Host hardware probe, resource gate and case override filter.";
    // This strong reference is never released, which keeps g_module valid for every module_attr
    // lookup. It is set before any function is registered.
    hostprobe::g_module = Py_NewRef(m.ptr());

    // The solver registry is bound when the module loads: without it neither
    // the gate nor the filter can answer.
    m.attr("get_solver_config") = pybind11::module_::import("quenvar_platform.core.solver").attr("get_solver_config");

    // _check_resource reads this through the module on each call, so assigning a new value changes
    // which shortfalls count as marginal.
    m.attr("_MARGINAL_THRESHOLD") = 0.9;

    // The records must exist first, because register_hardware and register_gate attach
    // classmethods to HardwareProbe and SolverRequirements.
    hostprobe::define_records(m);
    hostprobe::register_hardware(m);
    hostprobe::register_gate(m);
    hostprobe::register_overrides(m);
}
