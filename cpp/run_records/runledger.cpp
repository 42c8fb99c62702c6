// Run records: the dual timestamp's local half (local time with offset, and
// the host's zone label); the per-run USD record file is in runledger_record.cpp.
#include <pybind11/pybind11.h>

#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "runledger.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quenvar_platform.core.runledger";

// The instant as host-local wall-clock time with the offset in force then;
// an instant without zone information is taken as host-local already.
qv::Hint<"str"> local_iso(qv::Hint<"datetime.datetime"> ts_utc) {
    return ts_utc.attr("astimezone")().attr("isoformat")();
}

py::str read_zone_file(const py::object& path) {
    try {
        return qv::read_file(path, "r", "utf-8").attr("strip")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return py::str("");
        throw;
    }
}

// True when the IANA database available to the process can build `name`.
bool resolves(const py::object& zoneinfo, const py::str& name) {
    try {
        zoneinfo.attr("ZoneInfo")(name);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) return false;
        throw;
    }
}

std::string two_digits(long long value) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

// The host's zone label, most specific first: $TZ, /etc/timezone, the
// /etc/localtime link, the abbreviation the host reports, then the offset.
qv::Hint<"str"> local_zone_name(qv::Hint<"datetime.datetime | None"> ts_utc) {
    py::object zoneinfo = qv::import("zoneinfo");
    py::module_ self = qv::import(kModule);

    py::object tz = qv::import("os").attr("environ").attr("get")("TZ");
    if (!tz.is_none() && py::len(tz) > 0 && resolves(zoneinfo, tz)) return tz;

    py::str from_file = read_zone_file(self.attr("_ETC_TIMEZONE"));
    if (py::len(from_file) > 0 && resolves(zoneinfo, from_file)) return std::move(from_file);

    try {
        py::object target = qv::import("pathlib").attr("Path")(self.attr("_ETC_LOCALTIME")).attr("resolve")();
        py::str text = py::str(target);
        py::object marker = py::str("/zoneinfo/");
        if (text.contains(marker)) {
            py::str candidate = text.attr("split")(marker, 1)[py::int_(1)];
            if (resolves(zoneinfo, candidate)) return std::move(candidate);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }

    py::object instant = ts_utc;
    if (!py::bool_(instant)) {
        py::object datetime = qv::import("datetime");
        instant = datetime.attr("datetime").attr("now")(datetime.attr("timezone").attr("utc"));
    }
    py::object local = instant.attr("astimezone")();
    py::object name = local.attr("tzname")();
    if (!name.is_none() && py::bool_(name)) return name;

    py::object offset = local.attr("utcoffset")();
    if (offset.is_none()) return py::str("UTC");
    long long seconds = py::int_(offset.attr("total_seconds")()).cast<long long>();
    const char* sign = seconds >= 0 ? "+" : "-";
    long long magnitude = seconds < 0 ? -seconds : seconds;
    return py::str(sign + two_digits(magnitude / 3600) + ":" + two_digits(magnitude % 3600 / 60));
}

}  // namespace

PYBIND11_MODULE(runledger, m) {
    qv::install_exit_barrier();
    m.doc() = "Run records: the dual timestamp of every run and the per-run USD record file.";
    // OpenUSD is a hard requirement of run records: fail the import without it.
    py::module_::import("pxr.Usd");
    py::module_::import("pxr.Sdf");
    py::module_::import("pxr.UsdGeom");

    m.attr("_ETC_TIMEZONE") = "/etc/timezone";
    m.attr("_ETC_LOCALTIME") = "/etc/localtime";

    m.def("local_iso", &local_iso, py::arg("ts_utc"),
          "The instant as the host's local ISO 8601 time with its UTC offset.", qv::exit_guard);
    m.def("local_zone_name", &local_zone_name, py::arg("ts_utc") = py::none(),
          "The host's time-zone label: IANA key, else abbreviation, else offset, else 'UTC'.", qv::exit_guard);
    runledger::register_run_record(m);
}
