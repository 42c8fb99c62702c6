// The highway-range model: an electric vehicle's range at constant highway
// speed from its drag area, mass, rolling resistance, battery and auxiliary
// load, set against the benchmarked competitors stored under the product.
//
// Arithmetic is the interpreter's, step for step: double precision, each
// product and quotient left to right, no fused multiply-add (the build turns
// contraction off for this file), and rounding by the interpreter's round().
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"

namespace py = pybind11;

namespace {

using qv::steal;
using qv::truthy;

constexpr const char* kModule = "quenvar_platform.core.milereach";

// Fixed values of the operation (the module constants are read at call time).
constexpr double kOwnRollingResistance = 0.009;
constexpr double kOwnBatteryKwh = 100.0;
constexpr double kCompetitorRollingResistance = 0.01;
constexpr double kCompetitorBatteryKwh = 100.0;
constexpr double kCdStep = 0.01;

const char* const kSpeedAttribute = "quenvar:product:highway_speed_mps";
const char* const kEfficiencyAttribute = "quenvar:product:drivetrain_efficiency";

// float(value): numbers as they are, numeric text parsed.
double to_double(py::handle value) {
    py::object number = steal(PyNumber_Float(value.ptr()));
    return PyFloat_AS_DOUBLE(number.ptr());
}

// A module constant, read at call time so that it can be patched; a patch
// that is not finite would make every figure of the report meaningless.
double constant(const char* name) { return qv::require_finite(to_double(qv::module_attr(kModule, name)), name); }

// The pxr calls of one read, made without building bound methods: the
// competitor scan makes a few of them per attribute.
struct UsdCalls {
    py::str get_attribute{"GetAttribute"}, is_valid{"IsValid"}, has_value{"HasValue"}, get{"Get"};

    py::object attribute(py::handle prim, py::handle name) const {
        return steal(PyObject_CallMethodOneArg(prim.ptr(), get_attribute.ptr(), name.ptr()));
    }
    bool holds(py::handle prim_attribute, const py::str& question) const {
        return truthy(steal(PyObject_CallMethodNoArgs(prim_attribute.ptr(), question.ptr())));
    }
    // The attribute's value, or None when it does not exist or holds none.
    py::object value(py::handle prim, py::handle name) const {
        py::object found = attribute(prim, name);
        if (!holds(found, is_valid) || !holds(found, has_value)) return py::none();
        return steal(PyObject_CallMethodNoArgs(found.ptr(), get.ptr()));
    }
    double read_double(py::handle prim, py::handle name, double fallback) const {
        py::object read = value(prim, name);
        return read.is_none() ? fallback : to_double(read);
    }
    // One of the product's own conditions: the canonical attribute, else the
    // legacy one (read first all the same), else `fallback`. The value the
    // report computes from must be finite, and a refusal names the attribute
    // that holds it; a legacy value that the canonical one shadows is unused.
    double condition(py::handle prim, const char* canonical, const char* legacy, double fallback) const {
        double number = fallback;
        const char* source = canonical;
        for (const char* name : {legacy, canonical}) {
            if (name == nullptr) continue;
            py::object read = value(prim, py::str(name));
            if (read.is_none()) continue;
            number = to_double(read);
            source = name;
        }
        return qv::require_finite(number, source);
    }
};

// The value of a competitor quantity where none and zero both mean absent: 0.
py::object value_or_zero(const UsdCalls& usd, py::handle prim, py::handle name) {
    py::object read = usd.value(prim, name);
    if (read.is_none() || !truthy(read)) return py::int_(0);
    return read;
}

// A range in km. The zero-consumption rule gives the whole number 0, which
// stays an integer through the report's arithmetic as it would in Python.
struct Km {
    double km = 0.0;
    bool whole_zero = false;

    py::object object() const { return whole_zero ? py::object(py::int_(0)) : py::object(py::float_(km)); }
    Km minus(const Km& other) const { return {km - other.km, whole_zero && other.whole_zero}; }
};

// What one call reads once and every range estimate of that call shares.
struct Conditions {
    double gravity, air_density, speed, efficiency, aux_kw, crr, battery_kwh;

    // With finite inputs a force or the power may still overflow: an infinite
    // consumption gives 0 km, the range to the report's precision, but forces
    // of opposite infinite sign have no sum, and that range is NaN, not the
    // whole 0 of a vehicle that uses no energy.
    Km range_km(double cda, double mass, double crr_, double battery) const {
        const double aero_force = 0.5 * air_density * cda * (speed * speed);
        const double rolling_force = mass * crr_ * gravity;
        const double total_force = aero_force + rolling_force;
        const double power_kw = total_force * speed / (efficiency * 1000) + aux_kw;
        const double consumption_kwh_per_km = power_kw / (speed * 3.6);
        if (consumption_kwh_per_km > 0) return {battery / consumption_kwh_per_km, false};
        if (std::isnan(consumption_kwh_per_km)) return {consumption_kwh_per_km, false};
        return {0.0, true};
    }
    Km range_km(double cda, double mass) const { return range_km(cda, mass, crr, battery_kwh); }
};

// A figure of the report, refused under `figure` when it is not finite: no
// verdict or comparison is given from a number that has none.
Km require_finite(const Km& range, const std::string& figure) {
    qv::require_finite(range.km, figure);
    return range;
}

std::string segment_verdict_text(double cda) {
    if (cda > constant("_SEGMENT_CDA_MAJOR")) return "significantly above segment \u2014 major range penalty vs competitors";
    if (cda > constant("_SEGMENT_CDA_AVERAGE")) return "above segment average \u2014 moderate range disadvantage";
    return "competitive within segment";
}

py::str segment_verdict(qv::Hint<"SupportsFloat | SupportsIndex"> cda) {
    qv::require_real(cda, "cda");
    return py::str(segment_verdict_text(to_double(cda)));
}

py::float_ read_double(qv::Hint<"Usd.Prim"> prim, qv::Hint<"str"> name, qv::Hint<"SupportsFloat | SupportsIndex"> fallback) {
    qv::require(name, qv::Kind::Str, "name");
    qv::require_real(fallback, "fallback");
    py::object read = UsdCalls().value(prim, name);
    return py::float_(to_double(read.is_none() ? py::object(fallback) : read));
}

// A division the range estimate makes would be by zero: name the attribute.
void require_nonzero_divisor(double divisor, const char* attribute, double value) {
    if (divisor != 0.0) return;
    throw py::value_error(std::string(attribute) + " is " + qv::repr(py::float_(value)) +
                          ": the range model divides by it, so it must not be 0");
}

py::str usd_path_text(const py::object& usd_path) {
    if (qv::is_exact(usd_path, qv::Kind::Str)) return usd_path;
    if (py::isinstance<py::str>(usd_path) || py::hasattr(usd_path, "__fspath__")) {
        py::object text = qv::import("os").attr("fspath")(usd_path);
        if (py::isinstance<py::str>(text)) return py::str(text);
    }
    throw py::type_error("usd_path must be str or os.PathLike[str], not " + qv::type_name(usd_path));
}

py::dict range_competitiveness(qv::Hint<"dict[str, Any]"> vehicle_arg, qv::Hint<"str | os.PathLike[str]"> usd_path,
                               qv::Hint<"SupportsFloat | SupportsIndex"> cd_arg) {
    qv::require(vehicle_arg, qv::Kind::Dict, "vehicle");
    qv::require_real(cd_arg, "cd");
    py::str path_text = usd_path_text(usd_path);
    py::dict vehicle = vehicle_arg;
    const double cd = qv::require_finite(cd_arg, "cd");

    py::list missing;
    for (const char* key : {"mass", "frontal_area", "target_cd"}) {
        if (!truthy(vehicle.attr("get")(key))) missing.append(key);
    }
    if (py::len(missing) > 0) {
        throw py::value_error(py::str("Product missing required parameters for the range model: {} \u2014 set them "
                                      "with set-param (e.g. set-param mass=1800 frontal_area=2.2)")
                                  .format(py::str(", ").attr("join")(missing))
                                  .cast<std::string>());
    }
    py::object frontal_area_value = vehicle["frontal_area"], mass_value = vehicle["mass"];
    py::object target_cd_value = vehicle["target_cd"];
    const double frontal_area = qv::require_finite(to_double(frontal_area_value), "frontal_area");
    const double mass = qv::require_finite(to_double(mass_value), "mass");
    const double target_cd = qv::require_finite(to_double(target_cd_value), "target_cd");
    const double own_cda = qv::require_finite(cd * frontal_area, "cda");
    const double target_cda = qv::require_finite(target_cd * frontal_area, "target_cd * frontal_area");

    py::object stage = qv::module_attr(kModule, "Usd").attr("Stage").attr("Open")(path_text);
    py::object product = stage.attr("GetDefaultPrim")();

    const UsdCalls usd;
    Conditions own{};
    own.gravity = constant("_GRAVITY");
    own.crr = usd.condition(product, "quenvar:product:rolling_resistance", "rollingResistance", kOwnRollingResistance);
    own.battery_kwh =
        usd.condition(product, "quenvar:product:battery_capacity_kwh", "batteryCapacity", kOwnBatteryKwh);
    own.air_density =
        usd.condition(product, "quenvar:product:air_density_kgm3", nullptr, constant("_DEFAULT_AIR_DENSITY"));
    own.speed = usd.condition(product, kSpeedAttribute, nullptr, constant("_DEFAULT_HIGHWAY_SPEED_MPS"));
    own.efficiency =
        usd.condition(product, kEfficiencyAttribute, nullptr, constant("_DEFAULT_DRIVETRAIN_EFFICIENCY"));
    own.aux_kw =
        usd.condition(product, "quenvar:product:auxiliary_power_kw", nullptr, constant("_DEFAULT_AUX_POWER_KW"));
    require_nonzero_divisor(own.speed * 3.6, kSpeedAttribute, own.speed);
    require_nonzero_divisor(own.efficiency * 1000, kEfficiencyAttribute, own.efficiency);
    const double speed_kmh = qv::require_finite(own.speed * 3.6, "highway_speed_kmh");

    const py::object round = qv::import("builtins").attr("round");
    const Km own_range = require_finite(own.range_km(own_cda, mass), "range_km");

    py::list competitors;
    py::object competitors_path = product.attr("GetPath")().attr("AppendChild")("Competitors");
    py::object holder = stage.attr("GetPrimAtPath")(competitors_path);
    if (truthy(holder.attr("IsValid")())) {
        const py::str name_attribute("quenvar:product:name"), cd_attribute("quenvar:current:cd"),
            area_attribute("quenvar:product:reference_area_m2"), mass_attribute("quenvar:product:mass"),
            crr_attribute("quenvar:product:rolling_resistance"),
            battery_attribute("quenvar:product:battery_capacity_kwh"), get_name("GetName");
        for (py::handle child : holder.attr("GetChildren")()) {
            // Every quantity is read before the skip test, so a value that does not
            // convert fails the report even for a competitor that would be skipped.
            py::object name = usd.attribute(child, name_attribute);
            name = usd.holds(name, usd.is_valid) ? steal(PyObject_CallMethodNoArgs(name.ptr(), usd.get.ptr()))
                                                 : steal(PyObject_CallMethodNoArgs(child.ptr(), get_name.ptr()));
            py::object their_cd = value_or_zero(usd, child, cd_attribute);
            py::object their_area = value_or_zero(usd, child, area_attribute);
            py::object their_mass = value_or_zero(usd, child, mass_attribute);
            const double their_crr = usd.read_double(child, crr_attribute, kCompetitorRollingResistance);
            const double their_battery = usd.read_double(child, battery_attribute, kCompetitorBatteryKwh);
            if (!truthy(their_cd) || !truthy(their_area)) continue;

            // Only the values of a competitor that is kept are computed from. A
            // refusal names the attribute, or the figure, by the competitor's prim.
            auto path = [&] { return qv::str(child.attr("GetPath")()); };
            auto attribute_value = [&](double number, const py::str& attribute) {
                if (std::isfinite(number)) return number;
                return qv::require_finite(number, path() + "." + qv::str(attribute));
            };
            auto figure = [&](double number, const char* key) {
                if (std::isfinite(number)) return number;
                return qv::require_finite(number, std::string(key) + " of competitor " + path());
            };
            const double their_cd_value = attribute_value(to_double(their_cd), cd_attribute);
            const double their_area_value = attribute_value(to_double(their_area), area_attribute);
            const double their_mass_value = attribute_value(to_double(their_mass), mass_attribute);
            attribute_value(their_crr, crr_attribute);
            attribute_value(their_battery, battery_attribute);
            const double their_cda = figure(their_cd_value * their_area_value, "cda");
            const Km their_range = own.range_km(their_cda, their_mass_value, their_crr, their_battery);
            figure(their_range.km, "range_km");
            const Km delta = own_range.minus(their_range);
            figure(delta.km, "delta_km");
            py::dict entry;
            entry["name"] = name;
            entry["cd"] = their_cd;
            entry["cda"] = round(py::float_(their_cda), 3);
            entry["range_km"] = round(their_range.object(), 1);
            entry["delta_km"] = round(delta.object(), 1);
            competitors.append(std::move(entry));
        }
    }

    py::object name = vehicle.attr("get")("name");
    py::dict report;
    report["product"] = truthy(name) ? name : product.attr("GetName")();
    report["cd"] = py::float_(cd);
    report["cda"] = round(py::float_(own_cda), 3);
    report["range_km"] = round(own_range.object(), 1);
    report["battery_kwh"] = py::float_(own.battery_kwh);
    report["crr"] = py::float_(own.crr);
    report["aux_power_kw"] = py::float_(own.aux_kw);
    report["highway_speed_kmh"] = round(py::float_(speed_kmh), 1);
    report["segment_verdict"] = py::str(segment_verdict_text(own_cda));
    report["mass_kg"] = mass_value;
    report["frontal_area"] = frontal_area_value;
    report["competitors"] = competitors;
    const double lighter_cda = qv::require_finite(own_cda - kCdStep * frontal_area, "cda - 0.01 * frontal_area");
    const Km lighter = own.range_km(lighter_cda, mass);
    const Km gained = require_finite(lighter.minus(own_range), "sensitivity_per_0_01_cd");
    report["sensitivity_per_0_01_cd"] = round(gained.object(), 1);
    const Km at_target = require_finite(own.range_km(target_cda, mass), "range_at_target_cd");
    report["range_at_target_cd"] = round(at_target.object(), 1);
    report["target_cd"] = target_cd_value;
    return report;
}

}  // namespace

PYBIND11_MODULE(milereach, m) {
    qv::install_exit_barrier();
    m.doc() = "The highway-range model: an electric vehicle's range at highway speed against its competitors.";

    m.attr("Path") = qv::import("pathlib").attr("Path");
    m.attr("Usd") = py::module_::import("pxr.Usd");

    m.attr("_GRAVITY") = 9.81;
    m.attr("_DEFAULT_AIR_DENSITY") = 1.225;
    m.attr("_DEFAULT_HIGHWAY_SPEED_MPS") = 33.33;
    m.attr("_DEFAULT_DRIVETRAIN_EFFICIENCY") = 0.85;
    m.attr("_DEFAULT_AUX_POWER_KW") = 0.7;
    m.attr("_SEGMENT_CDA_MAJOR") = 0.9;
    m.attr("_SEGMENT_CDA_AVERAGE") = 0.85;

    m.def("range_competitiveness", &range_competitiveness, py::arg("vehicle"), py::arg("usd_path"), py::arg("cd"),
          "The competitiveness report: own highway range, segment verdict, one entry per competitor,\n"
          "the range gained by 0.01 less drag coefficient and the range at the target drag coefficient.",
          qv::exit_guard);
    m.def("_segment_verdict", &segment_verdict, py::arg("cda"), "The segment verdict for a CdA in m\u00b2.",
          qv::exit_guard);
    m.def("_read_double", &read_double, py::arg("prim"), py::arg("name"), py::arg("fallback"),
          "The prim's attribute `name` as a float, else `fallback` as a float.", qv::exit_guard);
}
