// A library at the libvirt path that, unlike the stand-in libvirt, really leaves the process when
// it is closed, so a cached address of it points at nothing afterwards.
extern "C" const char* virDomainGetName(void*) {
    return "unloadable";
}
