// The resource gate: a solver's declared requirements weighed against a
// hardware snapshot. It is advisory and never refuses a run; every finding is
// one indented "warn" line for a person.
#include <string>

#include "hostprobe.hpp"
#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/pyclass.hpp"

namespace hostprobe {
namespace {

using qv::Kind;

// The gate reaches the record classes, their classmethods and _check_resource through these names
// on the module at call time, so replacing any of them on the module redirects the gate.
const Name kGetSolverConfig("get_solver_config"), kCompute("compute"), kRequirements("requirements"),
    kMinRam("min_ram_mb"), kMinVram("min_vram_mb"), kMinDisk("min_disk_mb"), kArch("arch"),
    kGpuRequired("gpu_required");
const Name kPass("pass"), kWarn("warn"), kEmpty(""), kMarginalThreshold("_MARGINAL_THRESHOLD");
const Name kRam("RAM"), kVram("VRAM"), kDisk("Disk"), kRamMb("ram_mb"), kVramMb("vram_mb"), kDiskMb("disk_mb");
const Name kGateResult("GateResult"), kSolverRequirements("SolverRequirements"), kHardwareProbe("HardwareProbe"),
    kFromSolver("from_solver"), kProbe("probe"), kCheckResource("_check_resource");

// A declaration's mapping entry: missing or null counts as empty.
py::object mapping_entry(const py::object& mapping, const Name& key, const py::object& solver, const char* where) {
    // A missing key and an explicit None both become an empty dict. Any other non-mapping raises
    // TypeError naming the solver and the where label.
    py::object entry = get(mapping, key);
    if (entry.is_none()) return py::dict();
    if (!is_mapping(entry))
        throw py::type_error(std::string(where) + " of solver '" + qv::str(solver) + "' must be a mapping, not " +
                             qv::type_name(entry));
    return entry;
}

// Returns None when the config is falsy, or when compute.requirements is missing, None or empty.
// Example: {"compute": {"requirements": {"min_ram_mb": 8000}}} gives cls(min_ram_mb=8000,
// min_vram_mb=None, min_disk_mb=None, arch=None, gpu_required=False).
qv::Hint<"SolverRequirements | None"> from_solver(py::object cls, qv::Hint<"str"> solver) {
    qv::require(solver, Kind::Str, "solver");
    py::object config = call(module_attr(kGetSolverConfig), {solver});
    if (!py::bool_(config)) return py::none();
    py::object compute = mapping_entry(config, kCompute, solver, "compute");
    py::object block = mapping_entry(compute, kRequirements, solver, "compute.requirements");
    if (!py::bool_(block)) return py::none();
    // A missing key counts as False, and the other entries are passed on unchecked, missing ones
    // as None.
    py::bool_ gpu_required = get(block, kGpuRequired);  // its truth value
    return call(cls, {},
                {{&kMinRam, get(block, kMinRam)},
                 {&kMinVram, get(block, kMinVram)},
                 {&kMinDisk, get(block, kMinDisk)},
                 {&kArch, get(block, kArch)},
                 {&kGpuRequired, gpu_required}});
}

// An amount as the comparison uses it: None, or an integer (a fractional
// number truncated toward zero).
py::object amount(py::handle value, const char* name) {
    // Exact ints pass through. Bools and other numbers.Real go through int(), so 7.9 gives 7 and
    // True gives 1.
    if (value.is_none() || PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (!py::isinstance(value, qv::import("numbers").attr("Real")))
        throw py::type_error(std::string(name) + " must be a number or None, not " + qv::type_name(value));
    return qv::import("builtins").attr("int")(value);
}

double as_double(const py::object& value) {
    // Only the ints that amount() returns reach this. One too large for a double raises
    // OverflowError.
    double number = PyLong_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

py::tuple check_resource(qv::Hint<"str"> resource_name, qv::Hint<"float | None"> available,
                         qv::Hint<"float | None"> required, qv::Hint<"str"> unit) {
    qv::require(resource_name, Kind::Str, "resource_name");
    qv::require(unit, Kind::Str, "unit");
    available = amount(available, "available");
    required = amount(required, "required");

    const auto outcome = [](const Name& severity, py::handle message) {
        return py::make_tuple(severity.get(), message);
    };
    // An undeclared requirement always passes with the empty message, which Outcome::fold then
    // skips.
    if (required.is_none()) return outcome(kPass, kEmpty.get());
    const std::string name = qv::str(resource_name), units = qv::str(unit);
    const std::string needed = qv::str(required);
    // A negative figure is read like None: the host could not be measured, which gives a warning,
    // not a shortfall. The comparisons are on Python ints, so no precision is lost.
    if (available.is_none() || available < py::int_(0))
        return outcome(kWarn, py::str("  " + name + ": cannot probe \u2014 " + needed + "+ " + units + " needed"));
    if (available >= required) return outcome(kPass, kEmpty.get());
    // Only a shortfall reaches the threshold. Example with 0.9 and 8000 required: 7500 available
    // is at least 7200, so it is "marginal", while 7000 gives "may be slow or OOM".
    const double threshold = module_attr(kMarginalThreshold).cast<double>();
    const std::string offer = "  " + name + ": " + qv::str(available) + " " + units + " available, " + needed + " " +
                              units + " recommended \u2014 ";
    if (as_double(available) >= as_double(required) * threshold) return outcome(kWarn, py::str(offer + "marginal"));
    return outcome(kWarn, py::str(offer + "may be slow or OOM"));
}

// The declared architectures as a list: a lone name counts as a list of one.
py::list declared_arches(const py::object& arch) {
    // List and tuple instances, subclasses included, go through qv::elements. Anything else raises
    // TypeError.
    if (qv::is_exact(arch, Kind::Str)) {
        py::list one;
        one.append(arch);
        return one;
    }
    if (!py::isinstance<py::list>(arch) && !py::isinstance<py::tuple>(arch))
        throw py::type_error("arch must be a list of names, not " + qv::type_name(arch));
    return qv::elements(arch);
}

std::string bracketed(const py::list& names) {
    // Builds a list display with the repr of each name, e.g. ['amd64', 'arm64'].
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        text += qv::repr(names[i]);
    }
    return text + "]";
}

constexpr const char* kNoGpu = "  GPU: required but none detected";

// Severity moves from "pass" to "warn" and never back, and messages keep the order in which the
// checks ran.
struct Outcome {
    std::string severity = "pass";
    py::list messages;

    void warn(const std::string& line) {
        severity = "warn";
        messages.append(line);
    }
    void fold(const py::object& check) {
        // A non-empty message is kept even when its severity is pass.
        py::tuple pair = check;
        py::object check_severity = pair[0], message = pair[1];
        if (check_severity.equal(kWarn.get())) severity = "warn";
        if (py::len(message) > 0) messages.append(message);
    }
};

qv::Hint<"GateResult"> gate_solver_resources(qv::Hint<"str"> solver,
                                             qv::Hint<"str | os.PathLike[str] | None"> workspace,
                                             qv::Hint<"HardwareProbe | None"> hw) {
    qv::require(solver, Kind::Str, "solver");
    require_workspace(workspace);
    if (!hw.is_none() && !py::isinstance(hw, module_attr(kHardwareProbe)))
        throw py::type_error("hw must be HardwareProbe or None, not " + qv::type_name(hw));

    py::object requirements = call(attr(module_attr(kSolverRequirements), kFromSolver), {solver});
    // With nothing declared the verdict is pass with one explanatory line, and the host is not
    // probed.
    if (requirements.is_none()) {
        py::list none_declared;
        none_declared.append("  (no requirements declared)");
        return call(module_attr(kGateResult), {solver, Py_True, kPass.get(), none_declared});
    }
    // A fresh probe, with disk measured at workspace, runs only when no snapshot was passed in.
    if (hw.is_none()) hw = call(attr(module_attr(kHardwareProbe), kProbe), {workspace});

    py::object check_resource = module_attr(kCheckResource);
    const auto check = [&](const Name& resource, const Name& offered, const Name& needed) {
        return call(check_resource, {resource.get(), attr(hw, offered), attr(requirements, needed)});
    };
    const bool gpu_required = py::bool_(attr(requirements, kGpuRequired));
    const bool gpu_detected = !attr(hw, kVramMb).is_none();
    Outcome outcome;

    outcome.fold(check(kRam, kRamMb, kMinRam));
    // VRAM is weighed only when a minimum is declared. With gpu_required and no GPU detected, the
    // no-GPU line takes the place of the VRAM check; otherwise a None vram_mb gets
    // _check_resource's cannot-probe warning.
    if (!attr(requirements, kMinVram).is_none()) {
        if (!gpu_detected && gpu_required) outcome.warn(kNoGpu);
        else outcome.fold(check(kVram, kVramMb, kMinVram));
    }
    outcome.fold(check(kDisk, kDiskMb, kMinDisk));
    if (py::object arch = attr(requirements, kArch); py::bool_(arch)) {
        py::list declared = declared_arches(arch);
        py::object host = attr(hw, kArch);
        // The check is skipped when the declaration is falsy. Otherwise the host name must equal
        // one declared name by Python equality.
        if (!declared.contains(host))
            outcome.warn("  Architecture: " + qv::str(host) + " not in " + bracketed(declared) +
                         " \u2014 may be incompatible");
    }
    // A missing GPU is worth its own line only when nothing else warned.
    if (outcome.severity == "pass" && gpu_required && !gpu_detected) outcome.warn(kNoGpu);

    // Example: 8000 MB of RAM required against 7500 available, gpu_required with no GPU and no
    // VRAM minimum. This gives warn with only the RAM line.
    const Name& severity = outcome.severity == "pass" ? kPass : kWarn;
    // passed is always True: the verdict reports but never refuses.
    return call(module_attr(kGateResult), {solver, Py_True, severity.get(), outcome.messages});
}

}  // namespace

void register_gate(py::module_& m) {
    qv::def_classmethod(m.attr("SolverRequirements"), "from_solver", &from_solver, py::arg("cls"), py::arg("solver"),
                        "The solver's declared compute.requirements, or None when it declares none.");
    // unit defaults to "MB", which every check the gate makes relies on, since it passes only
    // three arguments.
    m.def("_check_resource", &check_resource, py::arg("resource_name"), py::arg("available"), py::arg("required"),
          py::arg("unit") = "MB", "(severity, message) of one resource: available against required.", qv::exit_guard);
    m.def("gate_solver_resources", &gate_solver_resources, py::arg("solver"), py::arg("workspace") = py::none(),
          py::arg("hw") = py::none(),
          "Weighs the solver's declared requirements against the host (or the snapshot `hw`); never refuses.",
          qv::exit_guard);
}

}  // namespace hostprobe
