// The hardware snapshot and the probes behind it: physical cores from the
// lscpu report, available memory, free GPU memory, architecture and free
// disk space at the workspace. An ordinary host failure never raises here: a
// figure that cannot be had degrades to 0 or None.
#include <string>
#include <string_view>
#include <vector>

#include "hostprobe.hpp"
#include "qv/args.hpp"
#include "qv/exit_barrier.hpp"
#include "qv/hint.hpp"
#include "qv/interp.hpp"
#include "qv/process.hpp"
#include "qv/pyclass.hpp"

namespace hostprobe {
namespace {

using qv::Kind;

// This limit is passed to each external command run here.
constexpr double kCommandTimeout = 5.0;
// Byte counts are floor-divided by this, so 1572864 bytes is 1 MB.
constexpr long long kBytesPerMb = 1024 * 1024;

// The lines of a text as str.splitlines() gives them, each as UTF-8 bytes.
std::vector<std::string> lines_of(py::handle text) {
    // surrogatepass lets a lone surrogate, which strict UTF-8 rejects, be encoded instead of
    // raising.
    std::vector<std::string> lines;
    for (py::handle line : text.attr("splitlines")()) {
        py::bytes encoded = py::reinterpret_steal<py::bytes>(
            PyUnicode_AsEncodedString(line.ptr(), "utf-8", "surrogatepass"));
        if (!encoded) throw py::error_already_set();
        lines.push_back(encoded.cast<std::string>());
    }
    return lines;
}

// ---- lscpu --------------------------------------------------------------

// The figure of a report line: what follows its first colon with everything
// but the ASCII digits removed; nothing when no digit is left.
std::optional<py::int_> line_figure(std::string_view line) {
    // Everything up to and including the first colon is dropped, so digits in a label never count.
    // A line without a colon is read whole. Example: "Core(s) per socket:  8" gives 8.
    if (auto colon = line.find(':'); colon != std::string_view::npos) line.remove_prefix(colon + 1);
    std::string digits;
    for (char c : line)
        if (c >= '0' && c <= '9') digits.push_back(c);
    if (digits.empty()) return std::nullopt;
    return int_from_digits(digits);
}

bool contains(const std::string& line, std::string_view label) { return line.find(label) != std::string::npos; }

// Returns None when lscpu cannot start (OSError) or times out. Any other error propagates.
qv::Hint<"str | None"> lscpu_text() {
    qv::ProcessResult done;
    try {
        // The labels we read are English only in the C locale; localised
        // labels would silently drop the count back to hardware threads.
        done = qv::run_process({"lscpu"}, {.timeout = kCommandTimeout, .env = {{"LC_ALL", "C"}}});
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError) || qv::is_timeout(e)) return py::none();
        throw;
    }
    return qv::decode_text(done.out);
}

qv::Hint<"int | None"> cores_from_lscpu() {
    // The report comes through the module attribute, so replacing _lscpu_text supplies the text
    // parsed here. threads_per_core fetches it again the same way.
    py::object report = module_attr("_lscpu_text")();
    if (report.is_none()) return py::none();
    std::vector<py::int_> per_socket, sockets;
    for (const std::string& line : lines_of(report)) {
        if (contains(line, "Core(s) per socket")) {
            if (auto figure = line_figure(line)) per_socket.push_back(*figure);
        } else if (contains(line, "Socket(s)")) {
            // This branch is reached only when the line lacks the per-socket label.
            if (auto figure = line_figure(line)) sockets.push_back(*figure);
        }
    }
    if (per_socket.empty()) return py::none();
    // Clusters of different cores each get their own per-socket line, so
    // those add up; the socket count is never summed.
    py::object total = py::int_(0);
    for (const auto& figure : per_socket) total = total + figure;
    py::object factor = py::int_(1);
    if (!sockets.empty()) {
        factor = sockets.front();
        for (const auto& figure : sockets)
            if (figure > factor) factor = figure;
    }
    total = total * factor;
    // A total of 0 is reported as unknown rather than as no cores.
    if (total >= py::int_(1)) return total;
    return py::none();
}

qv::Hint<"int"> threads_per_core() {
    py::object report = module_attr("_lscpu_text")();
    if (report.is_none()) return py::int_(1);
    py::object kept = py::int_(0);
    for (const std::string& line : lines_of(report)) {
        if (!contains(line, "Thread(s) per core")) continue;
        // The largest figure among the matching lines is kept. No report, no match or only zeros
        // give 1, so the result is always a valid divisor.
        if (auto figure = line_figure(line); figure && *figure > kept) kept = *figure;
    }
    if (kept.equal(py::int_(0))) return py::int_(1);
    return kept;
}

qv::Hint<"int"> physical_cores() {
    // os.cpu_count() may return None, and that, like 0, falls back to one logical CPU.
    py::object logical = qv::import("os").attr("cpu_count")();
    if (!py::bool_(logical)) logical = py::int_(1);
    py::object reported = module_attr("_cores_from_lscpu")();
    py::object cores;
    // The lscpu count is capped at the logical count: 12 from lscpu with 8 logical CPUs gives 8.
    if (!reported.is_none()) {
        // The report's own count wins over a division by threads per core,
        // which is wrong on processors whose cores carry different numbers
        // of threads.
        cores = reported < logical ? reported : logical;
    } else {
        // Example: 16 logical CPUs with 2 threads per core give 8.
        cores = floor_div(logical, module_attr("_threads_per_core")());
    }
    if (cores < py::int_(1)) return py::int_(1);
    return cores;
}

// ---- memory -------------------------------------------------------------

// The length of the line break starting at text[i] as str.splitlines() sees
// line breaks (\r\n counts as one), or 0 when none starts there.
std::size_t line_break_at(std::string_view text, std::size_t i) {
    // A byte past the end reads as 0, so lookahead at the last byte matches nothing.
    const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned c = byte(i);
    if (c == '\r') return byte(i + 1) == '\n' ? 2 : 1;
    // The one-byte breaks are \n, \v, \f and 0x1c to 0x1e. The multi-byte tests below are the
    // UTF-8 forms of the marked code points, which splitlines also splits on.
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) return 1;
    if (c == 0xc2 && byte(i + 1) == 0x85) return 2;                                        // U+0085
    if (c == 0xe2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xa8 || byte(i + 2) == 0xa9)) return 3;  // U+2028/9
    return 0;
}

py::object meminfo_figure(py::handle line) {
    // Acts as int(line.split()[1]) // 1024: the second field is kilobytes in base 10. Fewer than
    // two fields raise IndexError. Example: "MemAvailable:   8123456 kB" gives 7933.
    py::list pieces = line.attr("split")();
    if (py::len(pieces) < 2) throw py::index_error("list index out of range");
    PyObject* kilobytes = PyLong_FromUnicodeObject(py::object(pieces[1]).ptr(), 10);  // int(piece)
    if (!kilobytes) throw py::error_already_set();
    return floor_div(py::reinterpret_steal<py::object>(kilobytes), py::int_(1024));
}

qv::Hint<"int | None"> parse_meminfo(qv::Hint<"str"> text) {
    qv::require(text, Kind::Str, "text");
    static constexpr std::string_view kLabel = "MemAvailable:";
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to text and lives only as long as it does, so the views below must
    // not outlive this call.
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) {
        // Lone surrogates have no UTF-8 form: go line by line instead.
        PyErr_Clear();
        py::str label(kLabel.data(), kLabel.size());
        for (py::handle line : text.attr("splitlines")())
            if (PyUnicode_Tailmatch(line.ptr(), label.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) return meminfo_figure(line);
        return py::none();
    }
    // Scanning the text in place spares a string object per line.
    const std::string_view all(utf8, static_cast<std::size_t>(size));
    for (std::size_t start = 0; start < all.size();) {
        // end stops at the next line break or at the end of the text. gap is that break's length,
        // which is 0 at the end, so start then reaches the end and the loop stops.
        std::size_t end = start, gap = 0;
        while (end < all.size() && (gap = line_break_at(all, end)) == 0) ++end;
        // A byte prefix test agrees with str.startswith because the label is ASCII.
        if (all.substr(start, end - start).starts_with(kLabel))
            return meminfo_figure(py::str(utf8 + start, end - start));
        start = end + gap;
    }
    return py::none();
}

qv::Hint<"int | None"> ram_from_sysctl() {
    return or_else(
        [] {
            // Any failure, whether in the command or in int() of its output, becomes None through
            // or_else, as does a figure of 0 or less.
            qv::ProcessResult done = qv::run_process({"sysctl", "-n", "hw.memsize"}, {.timeout = kCommandTimeout});
            py::object bytes = qv::import("builtins").attr("int")(qv::decode_text(done.out).attr("strip")());
            if (bytes > py::int_(0)) return floor_div(bytes, py::int_(kBytesPerMb));
            return py::object(py::none());
        },
        py::none());
}

py::object linux_available_ram() {
    // The text is read through _parse_meminfo on the module. A missing or unreadable file raises,
    // and probe_ram's or_else turns that into None.
    return module_attr("_parse_meminfo")(qv::read_file(py::str("/proc/meminfo"), "r"));
}

py::object windows_available_ram() {
    py::object ctypes = qv::import("ctypes");
    py::object u32 = ctypes.attr("c_uint32"), u64 = ctypes.attr("c_uint64");
    py::list fields;
    fields.append(py::make_tuple("dwLength", u32));
    fields.append(py::make_tuple("dwMemoryLoad", u32));
    for (const char* name : {"ullTotalPhys", "ullAvailPhys", "ullTotalPageFile", "ullAvailPageFile",
                             "ullTotalVirtual", "ullAvailVirtual", "ullAvailExtendedVirtual"})
        fields.append(py::make_tuple(name, u64));
    py::dict ns;
    ns["_fields_"] = fields;
    // The ctypes structure is built anew on each call: two 32-bit fields, then seven 64-bit ones.
    py::object layout = qv::import("builtins").attr("type")("MEMORYSTATUSEX", py::make_tuple(ctypes.attr("Structure")), ns);
    py::object status = layout();
    // dwLength must hold the structure's size before GlobalMemoryStatusEx is called.
    status.attr("dwLength") = ctypes.attr("sizeof")(status);
    py::object kernel32 = ctypes.attr("windll").attr("kernel32");
    // A zero return means the call failed, which gives None.
    if (!py::bool_(kernel32.attr("GlobalMemoryStatusEx")(ctypes.attr("byref")(status)))) return py::none();
    return floor_div(status.attr("ullAvailPhys"), py::int_(kBytesPerMb));
}

py::object darwin_available_pages_ram() {
    py::object os = qv::import("os");
    py::object names = py::getattr(os, "sysconf_names", py::dict());
    // Both the name and os.sysconf must exist; otherwise None sends probe_ram on to sysctl.
    if (!names.contains("SC_AVPHYS_PAGES") || !py::hasattr(os, "sysconf")) return py::none();
    py::object pages = os.attr("sysconf")("SC_AVPHYS_PAGES");
    py::object page_size = os.attr("sysconf")("SC_PAGE_SIZE");
    if (pages > py::int_(0) && page_size > py::int_(0)) return floor_div(pages * page_size, py::int_(kBytesPerMb));
    return py::none();
}

// A step's figure counts when it is a positive number; anything else (None,
// 0, an error inside the step) lets the probe go on.
bool usable(const py::object& figure) { return !figure.is_none() && figure > py::int_(0); }

qv::Hint<"int"> probe_ram() {
    // Each branch runs only on its own system. A branch with no usable figure falls through to 0,
    // which an unlisted system also gets.
    const std::string system = qv::import("platform").attr("system")().cast<std::string>();
    if (system == "Linux") {
        py::object figure = or_else(linux_available_ram, py::none());
        if (usable(figure)) return figure;
    }
    if (system == "Windows") {
        py::object figure = or_else(windows_available_ram, py::none());
        if (usable(figure)) return figure;
    }
    if (system == "Darwin") {
        py::object figure = or_else(darwin_available_pages_ram, py::none());
        // This step returns either a positive figure or None, so any value here is usable.
        if (!figure.is_none()) return figure;
        // Without the available-page query the machine's total memory is the
        // best figure left.
        figure = or_else([] { return module_attr("_ram_from_sysctl")(); }, py::none());
        if (usable(figure)) return figure;
    }
    return py::int_(0);
}

// ---- GPU, architecture, disk -------------------------------------------

bool ascii_digits(const std::string& text) {
    // The empty string is rejected so that int_from_digits never receives one.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

qv::Hint<"int | None"> probe_vram() {
    // No tool on the search path: nothing is started.
    if (!qv::which("nvidia-smi")) return py::none();
    // A non-zero exit or any error inside gives None, the same as no tool at all.
    return or_else(
        [] {
            qv::ProcessResult done = qv::run_process(
                {"nvidia-smi", "--query-gpu=memory.free", "--format=csv,noheader,nounits"},
                {.timeout = kCommandTimeout});
            if (done.returncode != 0) return py::object(py::none());
            py::object total = py::int_(0);
            py::object lines = qv::decode_text(done.out).attr("strip")().attr("split")("\n");
            for (py::handle line : lines) {
                const std::string figure = line.attr("strip")().cast<std::string>();
                // Each line is stripped and counted only if it is all digits, so a non-numeric
                // line adds nothing. Example: "8000\n12000" gives 20000, while a successful run
                // with no numeric line gives 0.
                if (ascii_digits(figure)) total = total + int_from_digits(figure);
            }
            return total;
        },
        py::none());
}

qv::Hint<"str"> probe_arch() {
    py::object machine = qv::import("platform").attr("machine")();
    const std::string name = machine.cast<std::string>();
    // Both spellings of each family map to one name. Any other machine string is returned as
    // platform.machine() gave it.
    if (name == "x86_64" || name == "AMD64") return py::str("amd64");
    if (name == "aarch64" || name == "arm64") return py::str("arm64");
    return machine;
}

qv::Hint<"int"> probe_disk(qv::Hint<"str | os.PathLike[str] | None"> workspace) {
    require_workspace(workspace);
    // The workspace-root lookup sits outside or_else, so an error there propagates. Only the path
    // conversion and disk_usage fall back to 0.
    if (workspace.is_none()) workspace = qv::import("quenvar_platform.core.workspace").attr("workspace_root")();
    return or_else(
        [&] {
            py::object path = qv::import("os").attr("fspath")(workspace);
            py::object usage = qv::import("shutil").attr("disk_usage")(path);
            return floor_div(usage.attr("free"), py::int_(kBytesPerMb));
        },
        py::int_(0));
}

// ---- the snapshot ------------------------------------------------------

qv::Hint<"HardwareProbe"> probe(py::object cls, qv::Hint<"str | os.PathLike[str] | None"> workspace) {
    require_workspace(workspace);
    // Each figure is fetched through the module's own attribute, so any probe can be replaced on
    // the module. The five figures reach cls by keyword.
    py::object ram = module_attr("_probe_ram")();
    py::object vram = module_attr("_probe_vram")();
    py::object cores = module_attr("physical_cores")();
    py::object arch = module_attr("_probe_arch")();
    py::object disk = module_attr("_probe_disk")(workspace);
    return cls(py::arg("ram_mb") = ram, py::arg("vram_mb") = vram, py::arg("cpu_cores") = cores,
               py::arg("arch") = arch, py::arg("disk_mb") = disk);
}

}  // namespace

void register_hardware(py::module_& m) {
    // These functions are registered under the exact names that module_attr looks up, so renaming
    // one breaks every caller that reaches it through the module.
    qv::def_classmethod(m.attr("HardwareProbe"), "probe", &probe, py::arg("cls"), py::arg("workspace") = py::none(),
                        "A fresh snapshot of the host; the disk is measured where `workspace` lives "
                        "(the workspace root when None).");

    m.def("physical_cores", &physical_cores,
          "Physical processor cores (at least 1): how many MPI ranks the host takes without oversubscribing.",
          qv::exit_guard);
    m.def("_lscpu_text", &lscpu_text, "The lscpu report, or None when it could not be had.", qv::exit_guard);
    m.def("_cores_from_lscpu", &cores_from_lscpu, "The physical core count the lscpu report states, or None.",
          qv::exit_guard);
    m.def("_threads_per_core", &threads_per_core, "The largest threads-per-core figure of the lscpu report (>= 1).",
          qv::exit_guard);

    m.def("_parse_meminfo", &parse_meminfo, py::arg("text"),
          "Available memory in MB from /proc/meminfo text, or None without a MemAvailable line.", qv::exit_guard);
    m.def("_ram_from_sysctl", &ram_from_sysctl, "Total physical memory in MB from sysctl, or None.", qv::exit_guard);
    m.def("_probe_ram", &probe_ram, "Available memory in MB; 0 when no probe answers.", qv::exit_guard);
    m.def("_probe_vram", &probe_vram, "Free GPU memory in MB over all GPUs; None without a working GPU tool.",
          qv::exit_guard);
    m.def("_probe_arch", &probe_arch, "The host's architecture as a container-platform name.", qv::exit_guard);
    m.def("_probe_disk", &probe_disk, py::arg("workspace") = py::none(),
          "Free space in MB of the file system holding the workspace; 0 when it cannot be read.", qv::exit_guard);
}

}  // namespace hostprobe
