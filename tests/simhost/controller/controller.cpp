#include "controller/controller.h"

#include <iostream>
#include <map>
#include <stdexcept>

#include "testkit/simhost.h"

namespace simhost {

namespace {

constexpr const char* kUsage =
    "usage (inside `simhost run`):\n"
    "  simhost vm start --name N [--vcpus C] [--pin CPUS] [--vcpu-pin V=CPUS]... [--iothread ID=CPUS]...\n"
    "                   [--emulator-pin CPUS] [--uuid UUID]\n"
    "  simhost vm stop --name N [--how destroy|shutdown|host|crashed|migrated|saved|failed|vanished]\n"
    "  simhost vm list\n"
    "  simhost vm show --name N\n"
    "  simhost vm event --name N --event TYPE --detail DETAIL\n"
    "  simhost cpusets\n"
    "  simhost libvirt down|up|restart\n"
    "  simhost libvirt next-id ID        (the domain id of the next VM started)\n"
    "  simhost fault set|clear FAULT     (fail:<libvirt function>, vcpus-short, pins-short,\n"
    "                                     iothread-map-short, hold-domain-list)\n";

// Options after the command words: "--key value" pairs; repeatable keys keep every value.
std::multimap<std::string, std::string> ParseOptions(const std::vector<std::string>& args, size_t from) {
    std::multimap<std::string, std::string> options;
    // Arguments are taken in pairs, so a key at the end without a value is an error. The value is
    // not inspected and may itself begin with "--". From index 2, "vm start --name a --vcpus 2"
    // gives name=a and vcpus=2.
    for (size_t i = from; i < args.size(); i += 2) {
        if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size()) {
            throw std::invalid_argument("expected --option VALUE, got '" + args[i] + "'");
        }
        options.emplace(args[i].substr(2), args[i + 1]);
    }
    return options;
}

// Looks up an option that may appear at most once. A repeated key is refused rather than resolved
// silently, and the fallback is returned only when the key is absent and not required.
std::string Single(const std::multimap<std::string, std::string>& options, const std::string& key,
                   const std::string& fallback, bool required) {
    auto range = options.equal_range(key);
    if (range.first == range.second) {
        if (required) {
            throw std::invalid_argument("--" + key + " is required");
        }
        return fallback;
    }
    if (std::next(range.first) != range.second) {
        throw std::invalid_argument("--" + key + " given twice");
    }
    return range.first->second;
}

int ParseInt(const std::string& text, const std::string& what) {
    size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The number must use up the whole text: "4x" converts to 4 but uses one character of two, so
    // it is refused. A failed or overflowing conversion sets `used` to 0, which no longer matches
    // the length; empty text would match, hence its own test.
    if (used != text.size() || text.empty()) {
        throw std::invalid_argument("bad " + what + " '" + text + "'");
    }
    return value;
}

// Refuses misspelt or misplaced options, which the lookups by key would otherwise ignore without a
// word.
void CheckKeys(const std::multimap<std::string, std::string>& options, const std::vector<std::string>& allowed) {
    for (const auto& [key, value] : options) {
        bool known = false;
        for (const std::string& a : allowed) {
            known = known || a == key;
        }
        if (!known) {
            throw std::invalid_argument("unknown option --" + key);
        }
    }
}

// "N=CPUS" of --vcpu-pin and --iothread.
std::pair<int, std::string> ParseAssignment(const std::string& text, const std::string& what) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
        throw std::invalid_argument("expected " + what + "=CPUS, got '" + text + "'");
    }
    // Splits at the first '=': "2=0-3,8" gives 2 and "0-3,8". Only the number is checked here; the
    // CPU text is passed on as it stands.
    return {ParseInt(text.substr(0, eq), what), text.substr(eq + 1)};
}

void PrintVm(const Vm& vm, bool detailed) {
    std::cout << vm.name << " " << vm.uuid << " " << vm.id << " " << vm.pid << "\n";
    if (!detailed) {
        return;
    }
    for (size_t n = 0; n < vm.vcpuPins.size(); ++n) {
        auto tid = vm.vcpuTids.find(static_cast<int>(n));
        // A vCPU or IO thread with no known thread id is still listed, with tid 0.
        std::cout << "vcpu " << n << " tid " << (tid == vm.vcpuTids.end() ? 0 : tid->second) << " pin "
                  << vm.vcpuPins[n] << "\n";
    }
    for (const auto& [id, pin] : vm.ioThreadPins) {
        auto tid = vm.ioThreadTids.find(id);
        std::cout << "iothread " << id << " tid " << (tid == vm.ioThreadTids.end() ? 0 : tid->second) << " pin " << pin
                  << "\n";
    }
    std::cout << "emulator pin " << vm.emulatorPin << "\ncgroup " << vm.cgroupDir << "\n";
}

int VmStart(const std::multimap<std::string, std::string>& o) {
    CheckKeys(o, {"name", "vcpus", "pin", "vcpu-pin", "iothread", "emulator-pin", "uuid"});
    VmSpec spec;
    spec.name = Single(o, "name", "", true);
    spec.vcpus = ParseInt(Single(o, "vcpus", "1", false), "vCPU count");
    spec.pin = Single(o, "pin", "", false);
    spec.emulatorPin = Single(o, "emulator-pin", "", false);
    spec.uuid = Single(o, "uuid", "", false);
    std::map<int, std::string> perVcpu;
    for (auto [it, end] = o.equal_range("vcpu-pin"); it != end; ++it) {
        // Options with the same key keep their command-line order and insert does not overwrite,
        // so the first pin given for a vCPU number is the one kept.
        perVcpu.insert(ParseAssignment(it->second, "vCPU"));
    }
    if (!perVcpu.empty()) {
        // One explicit pin is enough to need a full list, as the position in vcpuPins is the vCPU
        // number. The gaps take the general pin: 3 vCPUs with --pin 0-3 and --vcpu-pin 1=5 give
        // "0-3", "5", "0-3".
        for (int n = 0; n < spec.vcpus; ++n) {
            auto found = perVcpu.find(n);
            spec.vcpuPins.push_back(found == perVcpu.end() ? spec.pin : found->second);
        }
        // The map is sorted, so testing its lowest and highest key covers those between. With 2
        // vCPUs, 0 and 1 pass while 2 and -1 are refused, before any VM is started.
        if (perVcpu.rbegin()->first >= spec.vcpus || perVcpu.begin()->first < 0) {
            throw std::invalid_argument("--vcpu-pin names a vCPU the VM does not have");
        }
    }
    for (auto [it, end] = o.equal_range("iothread"); it != end; ++it) {
        spec.ioThreads.insert(ParseAssignment(it->second, "IO-thread id"));
    }
    PrintVm(StartVm(spec), false);
    return 0;
}

int VmStop(const std::multimap<std::string, std::string>& o) {
    CheckKeys(o, {"name", "how"});
    std::string how = Single(o, "how", "destroy", false);
    static const std::map<std::string, StopHow> kHows{
        {"destroy", StopHow::Destroy}, {"shutdown", StopHow::Shutdown}, {"host", StopHow::Host},
        {"crashed", StopHow::Crashed}, {"migrated", StopHow::Migrated}, {"saved", StopHow::Saved},
        {"failed", StopHow::Failed},   {"vanished", StopHow::Vanished}};
    auto found = kHows.find(how);
    if (found == kHows.end()) {
        throw std::invalid_argument("--how is destroy, shutdown, host, crashed, migrated, saved, failed or vanished");
    }
    StopVm(Single(o, "name", "", true), found->second);
    return 0;
}

int VmCommand(const std::vector<std::string>& args) {
    // The two branches have different types, so the conditional yields a temporary string, and
    // binding it to a const reference keeps it alive until the function returns. A bare `vm` gets
    // an empty verb, no options, and ends at the error below.
    const std::string& verb = args.size() > 1 ? args[1] : "";
    std::multimap<std::string, std::string> o = ParseOptions(args, 2);
    if (verb == "start") {
        return VmStart(o);
    }
    if (verb == "stop") {
        return VmStop(o);
    }
    if (verb == "list") {
        // An empty list of allowed keys means that any option is an error.
        CheckKeys(o, {});
        for (const Vm& vm : ListVms()) {
            PrintVm(vm, false);
        }
        return 0;
    }
    if (verb == "show") {
        CheckKeys(o, {"name"});
        PrintVm(GetVm(Single(o, "name", "", true)), true);
        return 0;
    }
    if (verb == "event") {
        CheckKeys(o, {"name", "event", "detail"});
        InjectEvent(Single(o, "name", "", true), ParseInt(Single(o, "event", "", true), "event"),
                    ParseInt(Single(o, "detail", "", true), "detail"));
        return 0;
    }
    throw std::invalid_argument("unknown vm command '" + verb + "'");
}

int Dispatch(const std::vector<std::string>& args) {
    // Needs at least one argument, since the command word is read without a size check. The
    // argument counts tested below are exact, so surplus words end in "unknown command".
    const std::string& command = args[0];
    if (command == "vm") {
        return VmCommand(args);
    }
    if (command == "cpusets" && args.size() == 1) {
        for (const auto& [path, content] : CpusetFiles()) {
            // A line feed is added only where the content lacks one, so each entry ends its line
            // and an empty file still shows its path.
            std::cout << path << ": " << content << (content.empty() || content.back() != '\n' ? "\n" : "");
        }
        return 0;
    }
    if (command == "libvirt" && args.size() == 2) {
        if (args[1] == "down") {
            LibvirtDown();
        } else if (args[1] == "up") {
            LibvirtUp();
        } else if (args[1] == "restart") {
            LibvirtRestart();
        } else {
            throw std::invalid_argument("libvirt takes down, up or restart");
        }
        return 0;
    }
    if (command == "libvirt" && args.size() == 3 && args[1] == "next-id") {
        int id = ParseInt(args[2], "domain id");
        // Tested while the value is still signed, because the cast below would turn -1 into a very
        // large id.
        if (id < 1) {
            throw std::invalid_argument("a domain id is 1 or more");
        }
        SetNextDomainId(static_cast<unsigned>(id));
        return 0;
    }
    if (command == "fault" && args.size() == 3 && (args[1] == "set" || args[1] == "clear")) {
        // Any word other than "set" or "clear" was ruled out above, so the comparison yields true
        // for set and false for clear.
        SetFault(args[2], args[1] == "set");
        return 0;
    }
    throw std::invalid_argument("unknown command");
}

}  // namespace

int RunController(const std::vector<std::string>& args) {
    try {
        return Dispatch(args);
    } catch (const std::invalid_argument& e) {
        std::cerr << "simhost: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "simhost: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace simhost
