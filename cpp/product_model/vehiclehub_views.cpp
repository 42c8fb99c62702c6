// The views of a product: loading, names and paths, its domains, and its
// design-intent targets, latest results and benchmarks read afresh from the
// vehicle dict and the solver registry on every access (nothing is cached, so
// a view always reflects the registry of the moment).
#include <vector>

#include "qv/args.hpp"
#include "qv/from_import.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/items.hpp"
#include "qv/pyclass.hpp"
#include "vehiclehub.hpp"

namespace vehiclehub {
namespace {

using qv::Kind;

py::object path_type() { return qv::import("pathlib").attr("Path"); }

// str.startswith / str.endswith for any text, lone surrogates included.
bool tail_match(py::handle text, const py::str& part, int direction) {
    const Py_ssize_t matched = PyUnicode_Tailmatch(text.ptr(), part.ptr(), 0, PY_SSIZE_T_MAX, direction);
    if (matched < 0) throw py::error_already_set();
    return matched != 0;
}
bool starts_with(py::handle text, const py::str& prefix) { return tail_match(text, prefix, -1); }
bool ends_with(py::handle text, const py::str& suffix) { return tail_match(text, suffix, 1); }

bool is_text(py::handle key) { return PyUnicode_Check(key.ptr()); }

py::object text_from(py::handle text, Py_ssize_t start) {
    return steal(PyUnicode_Substring(text.ptr(), start, PY_SSIZE_T_MAX));
}

// float(value), numeric text included.
py::object as_float(py::handle value) { return steal(PyNumber_Float(value.ptr())); }

// A walk over the vehicle dict's (key, value) pairs, each held by a reference
// of ours: the registry questions asked inside the loops run arbitrary Python
// code, which may change the dict.
qv::Items vehicle_items(py::handle self) { return qv::items(self.attr("_vehicle")); }

py::set available_set(py::handle self) { return py::set(self.attr("available_domains")()); }

bool contains(const py::dict& mapping, py::handle key) {
    const int found = PyDict_Contains(mapping.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// --- loading ------------------------------------------------------------------

void init(py::object self, qv::Hint<"str | os.PathLike[str]"> usd_path, qv::Hint<"dict[str, Any]"> vehicle) {
    qv::require(vehicle, Kind::Dict, "vehicle");
    py::setattr(self, "_usd_path", usd_path);
    py::setattr(self, "_vehicle", vehicle);
}

qv::Hint<"VehicleHub"> load(py::object cls, qv::Hint<"str"> name_or_path) {
    qv::require(name_or_path, Kind::Str, "name_or_path");
    py::object find_product_usd = qv::from_import("quenvar_platform.core.api", "_find_product_usd");
    py::object resolve_geometry = qv::from_import("quenvar_platform.core.geometry_cache", "resolve_product_geometry");

    py::object path = path_type()(name_or_path);
    py::object suffix = path.attr("suffix");
    const bool usd_file = suffix.equal(py::str(".usda")) || suffix.equal(py::str(".usdc"));
    py::object root = usd_file && truthy(path.attr("exists")()) ? path.attr("resolve")() : find_product_usd(name_or_path);

    // Geometry references must point at cached files before the stage opens.
    resolve_geometry(path_type()(root).attr("parent"));
    py::object vehicle = module_member("load_product")(py::str(root));
    return cls(root, vehicle);
}

// --- names, copies and domains ---------------------------------------------------

py::object name(py::object self) { return path_type()(self.attr("_usd_path")).attr("stem"); }

py::object specs(py::object self) {
    py::object vehicle = self.attr("_vehicle");
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), vehicle.ptr()));
}

qv::Hint<"list[str]"> available_domains(py::object self) {
    py::object records = module_member("get_solvers_for_product")(product_name(self));
    const py::str domain_key("domain");
    py::set domains;
    for (py::handle record : records) domains.add(steal(PyObject_GetItem(record.ptr(), domain_key.ptr())));
    return qv::import("builtins").attr("sorted")(domains);
}

bool has_range_competitiveness(py::object self) {
    py::object domains = self.attr("available_domains")();
    const int found = PySequence_Contains(domains.ptr(), py::str("aero").ptr());
    if (found < 0) throw py::error_already_set();
    return found != 0;
}

// --- the three views of the vehicle dict ------------------------------------------

py::dict targets(py::object self) {
    const py::str target_prefix("target_"), tolerance_suffix("_tol");
    const py::str range_suffixes[] = {py::str("_min"), py::str("_nominal"), py::str("_max")};
    const Py_ssize_t prefix_length = py::len(target_prefix);

    py::dict result;
    py::set available = available_set(self);
    py::object in_domains = module_member("_kpi_in_domains");
    for (const auto& [key, value] : vehicle_items(self)) {
        if (!is_text(key) || !starts_with(key, target_prefix)) continue;
        if (ends_with(key, tolerance_suffix) || value.is_none()) continue;
        py::object target_key = text_from(key, prefix_length);
        if (truthy(in_domains(target_key, available))) result[target_key] = as_float(value);
    }

    // A range gives its KPI one plain value to display: the nominal, else the
    // midpoint of both bounds; a single target of the KPI always wins.
    std::vector<py::object> bases;
    py::set seen;
    for (py::handle key : qv::elements(result)) {
        bool ranged = false;
        for (const py::str& suffix : range_suffixes) ranged = ranged || ends_with(key, suffix);
        if (!ranged) continue;
        py::object base = key.attr("rsplit")("_", 1)[py::int_(0)];
        if (seen.contains(base)) continue;
        seen.add(base);
        bases.push_back(std::move(base));
    }
    for (const py::object& base : bases) {
        if (contains(result, base)) continue;
        py::object nominal = base + py::str("_nominal"), low = base + py::str("_min"), high = base + py::str("_max");
        if (contains(result, nominal)) {
            result[base] = result[nominal];
        } else if (contains(result, low) && contains(result, high)) {
            const double midpoint = (PyFloat_AsDouble(result[low].ptr()) + PyFloat_AsDouble(result[high].ptr())) / 2.0;
            result[base] = py::float_(midpoint);
        }
    }

    // Tolerances are kept under their full key and are not filtered by domain.
    for (const auto& [key, value] : vehicle_items(self)) {
        if (!is_text(key) || !starts_with(key, target_prefix) || !ends_with(key, tolerance_suffix)) continue;
        if (!value.is_none()) result[key] = as_float(value);
    }
    return result;
}

py::dict current(py::object self) {
    const py::str skipped_prefixes[] = {py::str("target_"), py::str("benchmark_"), py::str("product_")};
    // Range descriptors are target data, never results.
    const py::str skipped_suffixes[] = {py::str("_min"), py::str("_max"), py::str("_nominal")};

    py::dict result;
    py::set available = available_set(self);
    py::object in_domains = module_member("_kpi_in_domains");
    for (const auto& [key, value] : vehicle_items(self)) {
        if (!is_text(key)) continue;
        bool skip = false;
        for (const py::str& prefix : skipped_prefixes) skip = skip || starts_with(key, prefix);
        for (const py::str& suffix : skipped_suffixes) skip = skip || ends_with(key, suffix);
        if (skip) continue;
        // The registry is asked with plain text, as the targets ask it (an
        // enum member of StrEnum is text too); the key is kept as stored.
        if (truthy(in_domains(text_from(key, 0), available)) && !value.is_none()) result[key] = value;
    }
    return result;
}

py::dict benchmarks(py::object self) {
    const py::str prefix("benchmark_");
    const Py_ssize_t prefix_length = py::len(prefix);
    py::dict result;
    for (const auto& [key, value] : vehicle_items(self))
        if (is_text(key) && starts_with(key, prefix)) result[text_from(key, prefix_length)] = value;
    return result;
}

// --- banner, paths, registry, diff and range -----------------------------------------

py::dict metadata(py::object self, qv::Hint<"str"> action) {
    qv::require(action, Kind::Str, "action");
    py::dict banner;
    banner["product"] = product_name(self);
    banner["product_id"] = self.attr("_product_identifier")();
    banner["action"] = action;
    return banner;
}

py::object usd_path(py::object self) { return self.attr("_usd_path"); }

py::object product_dir(py::object self) { return path_type()(self.attr("_usd_path")).attr("parent"); }

qv::Hint<"list[Any]"> solvers() {
    py::object domains = module_member("list_domains")();
    if (!PyList_Check(domains.ptr()))
        throw py::type_error("list_domains() must answer a list, not " + qv::type_name(domains));
    return domains;
}

qv::Hint<"dict[str, tuple[Any, Any, int | float | None]]"> diff(py::object self, qv::Hint<"VehicleHub"> other) {
    py::object diff_products = qv::from_import("quenvar_platform.core.twinbook", "diff_products");
    return diff_products(py::str(self.attr("_usd_path")), py::str(other.attr("_usd_path")));
}

qv::Hint<"dict[str, Any]"> range_competitiveness(py::object self, qv::Hint<"SupportsFloat | SupportsIndex"> cd) {
    qv::require_real(cd, "cd");
    py::float_ cd_value(qv::require_finite(cd, "cd"));
    py::object model = qv::from_import("quenvar_platform.core.milereach", "range_competitiveness");
    return model(self.attr("_vehicle"), self.attr("_usd_path"), cd_value);
}

// The programme and variant from the folders above the root file, up to the
// first one named exactly "products": sedan, or roadster:sport.
qv::Hint<"str"> product_identifier(py::object self) {
    py::object folder = path_type()(self.attr("_usd_path")).attr("parent");
    const py::str products("products");
    py::list names;
    for (py::object here = folder;;) {
        py::object here_name = here.attr("name");
        if (!truthy(here_name) || here_name.equal(products)) break;
        names.append(here_name);
        here = here.attr("parent");
    }
    const Py_ssize_t count = py::len(names);
    if (count == 0) return folder.attr("name");
    if (count == 1) return names[0];
    py::object topmost = names[count - 1], holder = names[0];
    return topmost + py::str(":") + holder;
}

py::object repr(py::object self) {
    py::object cd_target = self.attr("targets").attr("get")("cd");
    return py::str("Quenvar({}, cd_target={})").format(py::str(product_name(self)), py::str(cd_target));
}

}  // namespace

void register_views_head(py::handle cls) {
    qv::def_init(cls, &init, py::arg("usd_path"), py::arg("vehicle"));
    qv::def_classmethod(cls, "load", &load, py::arg("cls"), py::arg("name_or_path"),
                        "The product by name or root USD path, as an instance of the class it is called on.");
    qv::def_property(cls, "name", &name);
    qv::def_property(cls, "specs", &specs);
    qv::def_method(cls, "available_domains", &available_domains,
                   "The solver domains this product can run, sorted.");
    qv::def_property(cls, "has_range_competitiveness", &has_range_competitiveness);
    qv::def_property(cls, "targets", &targets);
    qv::def_property(cls, "benchmarks", &benchmarks);
    qv::def_property(cls, "current", &current);
}

void register_views_tail(py::handle cls) {
    qv::def_method(cls, "metadata", &metadata, py::arg("action"), "A banner: product, product_id and action.");
    qv::def_property(cls, "usd_path", &usd_path);
    qv::def_property(cls, "product_dir", &product_dir);
    qv::def_staticmethod(cls, "solvers", &solvers, "The registry's per-domain records, for display.");
    qv::def_method(cls, "diff", &diff, py::arg("other"),
                   "Attribute -> (this value, the other's, difference) through the twin store.");
    qv::def_method(cls, "range_competitiveness", &range_competitiveness, py::arg("cd"),
                   "The highway-range report of this product at drag coefficient `cd`.");
    qv::def_method(cls, "_product_identifier", &product_identifier);
    qv::def_method(cls, "__repr__", &repr);
}

}  // namespace vehiclehub
