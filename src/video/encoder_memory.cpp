// orun_sdk.visualize._encoder_memory: zero-filled allocations for an encoder
// library that reads memory it never wrote.
//
// libx264 (as bundled with PyAV) reads parts of its lazily allocated frame
// buffers before writing them when a frame's size is not a multiple of the
// macroblock size, and what it finds there steers its encoding decisions. The
// output then depends on whatever earlier work in the process left on the
// heap: the same frames and settings give different files in a fresh process,
// after another video, or under a sanitizer's allocator. Pointing the
// library's own allocation imports at wrappers that clear each block makes its
// output a function of its input and settings alone, as in a fresh process,
// whose new pages are zero. Only that library's allocations change; they
// happen while an encoder starts and fills its pipeline, so clearing them costs
// a few milliseconds per video.
//
// The imports are the library's relocated GOT slots for malloc, memalign,
// posix_memalign and aligned_alloc, found through its dynamic section.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__) && defined(__ELF__) && (defined(__x86_64__) || defined(__aarch64__))
#define VIZ_PATCH_GOT 1
#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

#ifdef VIZ_PATCH_GOT

void* zeroed_malloc(size_t n) { return calloc(1, n ? n : 1); }

void* zeroed_memalign(size_t alignment, size_t n) {
    void* p = memalign(alignment, n);
    if (p) std::memset(p, 0, n);
    return p;
}

int zeroed_posix_memalign(void** out, size_t alignment, size_t n) {
    const int rc = posix_memalign(out, alignment, n);
    if (rc == 0 && *out) std::memset(*out, 0, n);
    return rc;
}

void* zeroed_aligned_alloc(size_t alignment, size_t n) {
    void* p = aligned_alloc(alignment, n);
    if (p) std::memset(p, 0, n);
    return p;
}

void* replacement_for(const char* name) {
    if (std::strcmp(name, "malloc") == 0) return reinterpret_cast<void*>(&zeroed_malloc);
    if (std::strcmp(name, "memalign") == 0) return reinterpret_cast<void*>(&zeroed_memalign);
    if (std::strcmp(name, "posix_memalign") == 0) return reinterpret_cast<void*>(&zeroed_posix_memalign);
    if (std::strcmp(name, "aligned_alloc") == 0) return reinterpret_cast<void*>(&zeroed_aligned_alloc);
    return nullptr;
}

bool is_pointer_slot(uint32_t type) {
#if defined(__x86_64__)
    return type == R_X86_64_JUMP_SLOT || type == R_X86_64_GLOB_DAT;
#else
    return type == R_AARCH64_JUMP_SLOT || type == R_AARCH64_GLOB_DAT;
#endif
}

struct Search {
    const char* fragment;
    int patched = 0;
    bool failed = false;
    uintptr_t relro_start = 0, relro_end = 0;  // of the library being patched
};

// Writes one slot; a slot under RELRO is made writable for the moment.
bool write_slot(void** slot, void* value, const Search& search) {
    if (*slot == value) return true;
    const auto at = reinterpret_cast<uintptr_t>(slot);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // The loader makes read-only only the whole pages of the RELRO segment.
    const bool relro = at >= (search.relro_start & ~(page - 1)) && at < (search.relro_end & ~(page - 1));
    void* start = reinterpret_cast<void*>(at & ~(page - 1));
    if (relro && mprotect(start, page, PROT_READ | PROT_WRITE) != 0) return false;
    // An aligned pointer store: a thread calling through the slot meanwhile
    // sees the old target or the new one, both of which allocate.
    __atomic_store_n(slot, value, __ATOMIC_SEQ_CST);
    return !relro || mprotect(start, page, PROT_READ) == 0;
}

void patch_relocations(ElfW(Addr) base, const ElfW(Rela)* rela, size_t bytes, const ElfW(Sym)* symtab,
                       const char* strtab, Search& search) {
    for (size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
        const auto type = static_cast<uint32_t>(ELF64_R_TYPE(rela[i].r_info));
        const auto sym = static_cast<size_t>(ELF64_R_SYM(rela[i].r_info));
        if (!sym || !is_pointer_slot(type)) continue;
        void* replacement = replacement_for(strtab + symtab[sym].st_name);
        if (!replacement) continue;
        if (write_slot(reinterpret_cast<void**>(base + rela[i].r_offset), replacement, search)) {
            ++search.patched;
        } else {
            search.failed = true;
        }
    }
}

int visit(struct dl_phdr_info* info, size_t, void* data) {
    auto& search = *static_cast<Search*>(data);
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, search.fragment)) return 0;
    search.relro_start = search.relro_end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO) {
            search.relro_start = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            search.relro_end = search.relro_start + info->dlpi_phdr[i].p_memsz;
        }
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
        const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
        const ElfW(Rela)* jmprel = nullptr;
        const ElfW(Rela)* rela = nullptr;
        size_t jmprel_bytes = 0, rela_bytes = 0;
        const ElfW(Sym)* symtab = nullptr;
        const char* strtab = nullptr;
        // The loader has already relocated these entries to addresses.
        for (; dyn->d_tag != DT_NULL; ++dyn) {
            switch (dyn->d_tag) {
            case DT_JMPREL: jmprel = reinterpret_cast<const ElfW(Rela)*>(dyn->d_un.d_ptr); break;
            case DT_PLTRELSZ: jmprel_bytes = dyn->d_un.d_val; break;
            case DT_RELA: rela = reinterpret_cast<const ElfW(Rela)*>(dyn->d_un.d_ptr); break;
            case DT_RELASZ: rela_bytes = dyn->d_un.d_val; break;
            case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(dyn->d_un.d_ptr); break;
            case DT_STRTAB: strtab = reinterpret_cast<const char*>(dyn->d_un.d_ptr); break;
            default: break;
            }
        }
        if (!symtab || !strtab) continue;
        if (jmprel) patch_relocations(info->dlpi_addr, jmprel, jmprel_bytes, symtab, strtab, search);
        if (rela) patch_relocations(info->dlpi_addr, rela, rela_bytes, symtab, strtab, search);
    }
    return 0;
}

#endif  // VIZ_PATCH_GOT

PyObject* zero_fill(PyObject*, PyObject* arg) {
    if (!PyUnicode_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "zero_fill() takes a library name fragment (str), not %.200s",
                     Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    const char* fragment = PyUnicode_AsUTF8(arg);
    if (!fragment) return nullptr;
#ifdef VIZ_PATCH_GOT
    Search search;
    search.fragment = fragment;
    dl_iterate_phdr(&visit, &search);
    if (search.failed) {
        PyErr_Format(PyExc_OSError, "could not redirect the allocations of %s", fragment);
        return nullptr;
    }
    return PyLong_FromLong(search.patched);
#else
    return PyLong_FromLong(0);
#endif
}

PyMethodDef methods[] = {
    {"zero_fill", zero_fill, METH_O,
     "zero_fill(fragment, /)\n--\n\n"
     "Make every loaded library whose path contains ``fragment`` get zero-filled\n"
     "memory from malloc, memalign, posix_memalign and aligned_alloc. Returns how\n"
     "many of its imports now point at the clearing wrappers (0 where the\n"
     "platform is not supported or no such library is loaded)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_encoder_memory",
    "Zero-filled allocations for encoder libraries that read memory they never wrote.",
    0, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__encoder_memory() { return PyModule_Create(&module); }
