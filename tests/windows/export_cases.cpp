// The DLL's export table, read from the loaded module's own PE headers, and the calling
// convention of its exports.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "cases.h"
#include "check.h"

// The two records as the host compiler lays them out, and the cdecl function types of the record
// and of the exports.
static_assert(sizeof(SerialCallbacks) == wintest::kCallbacksSize,
              "SerialCallbacks is 16 bytes on 32-bit Windows, 32 on 64-bit Windows");
static_assert(offsetof(SerialCallbacks, beforeRequest) == sizeof(void*) &&
                  offsetof(SerialCallbacks, readBytes) == 2 * sizeof(void*) &&
                  offsetof(SerialCallbacks, writeBytes) == 3 * sizeof(void*),
              "SerialCallbacks: three pointers after structSize, each aligned");
static_assert(sizeof(DeviceInfo) == 12, "DeviceInfo is 12 bytes");
static_assert(offsetof(DeviceInfo, calibrationVersion) == 2 &&
                  offsetof(DeviceInfo, serialNumber) == 4,
              "DeviceInfo: two words, then the serial number");
static_assert(std::is_same<decltype(SerialCallbacks::beforeRequest), int32_t(__cdecl*)()>::value,
              "beforeRequest is cdecl");
static_assert(std::is_same<decltype(SerialCallbacks::readBytes),
                           int32_t(__cdecl*)(uint8_t*, int32_t*, int32_t, float)>::value,
              "readBytes is cdecl");
static_assert(std::is_same<decltype(SerialCallbacks::writeBytes),
                           int32_t(__cdecl*)(const uint8_t*, int32_t*)>::value,
              "writeBytes is cdecl");
#if !defined(_WIN64)
static_assert(!std::is_same<decltype(SerialCallbacks::writeBytes),
                            int32_t(__stdcall*)(const uint8_t*, int32_t*)>::value,
              "the compiler tells cdecl from stdcall function types");
#endif
static_assert(std::is_same<decltype(&TQ_GetXYZEx),
                           uint8_t(__cdecl*)(uint16_t, float*, float*, float*, uint8_t)>::value,
              "the exports are declared cdecl");

#if !defined(_WIN64)
// Calls fn with count 32-bit arguments pushed right to left and returns how many bytes of them
// the callee removed from the stack: 0 for cdecl, 4 * count for stdcall.
extern "C" uint32_t calleePoppedBytes(const void* fn, const uint32_t* args, uint32_t count);
asm(R"(
  .text
  .globl _calleePoppedBytes
_calleePoppedBytes:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl 12(%ebp), %esi
  movl 16(%ebp), %ecx
1:
  testl %ecx, %ecx
  jz 2f
  decl %ecx
  pushl (%esi,%ecx,4)
  jmp 1b
2:
  movl %esp, %edi
  call *8(%ebp)
  movl %esp, %eax
  subl %edi, %eax
  leal -12(%ebp), %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
)");
#endif

namespace wintest {
namespace {

bool isExpectedName(const char* name) {
  for (const char* expected : kExportNames)
    if (std::strcmp(name, expected) == 0) return true;
  return false;
}

// Compares the module's export directory with the eleven names: the module name, the counts, every
// name undecorated and expected, every expected name present, each entry a code address inside
// the module (no forwarder) that GetProcAddress returns too.
void checkExportTable(HMODULE module) {
  auto base = reinterpret_cast<const uint8_t*>(module);
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  WT_CHECK_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  WT_CHECK_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  WT_CHECK_EQ(nt->FileHeader.Machine, kMachine);
  WT_CHECK_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR_MAGIC);
  WT_CHECK(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
  const IMAGE_DATA_DIRECTORY& entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (entry.VirtualAddress == 0) {
    wintest::fail(__FILE__, __LINE__, "the module has no export directory");
    return;
  }
  auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  WT_CHECK(std::strcmp(reinterpret_cast<const char*>(base + exports->Name), "tqsense.dll") == 0);
  WT_CHECK_EQ(exports->NumberOfNames, kExportCount);
  WT_CHECK_EQ(exports->NumberOfFunctions, kExportCount);

  auto names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  auto ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  auto functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    const char* name = reinterpret_cast<const char*>(base + names[i]);
    if (!isExpectedName(name)) {
      std::printf("       unexpected export: %s\n", name);
      wintest::fail(__FILE__, __LINE__, "only the eleven TQ_ names are exported");
      continue;
    }
    DWORD rva = functions[ordinals[i]];
    bool forwarder = rva >= entry.VirtualAddress && rva < entry.VirtualAddress + entry.Size;
    WT_CHECK(!forwarder && rva < nt->OptionalHeader.SizeOfImage);
    WT_CHECK(reinterpret_cast<const void*>(base + rva) ==
             reinterpret_cast<const void*>(GetProcAddress(module, name)));
  }
  for (const char* expected : kExportNames) {
    bool found = false;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
      found = found || std::strcmp(reinterpret_cast<const char*>(base + names[i]), expected) == 0;
    if (!found) {
      std::printf("       missing export: %s\n", expected);
      wintest::fail(__FILE__, __LINE__, "every one of the eleven TQ_ names is exported");
    }
  }
}

// The version resource of the loaded file carries the project version.
void checkVersionResource(HMODULE module) {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(module, path, sizeof path);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  WT_CHECK(size != 0);
  if (size == 0) return;
  static char data[4096];
  WT_CHECK(size <= sizeof data);
  if (size > sizeof data || !GetFileVersionInfoA(path, 0, size, data)) {
    wintest::fail(__FILE__, __LINE__, "GetFileVersionInfoA reads the resource");
    return;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(data, "\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr) {
    wintest::fail(__FILE__, __LINE__, "the resource has a fixed file info block");
    return;
  }
  WT_CHECK_EQ(fixed->dwSignature, 0xFEEF04BDu);
  WT_CHECK_EQ(fixed->dwFileVersionMS, (WINTEST_VERSION_MAJOR << 16) | WINTEST_VERSION_MINOR);
  WT_CHECK_EQ(fixed->dwFileVersionLS, WINTEST_VERSION_PATCH << 16);
  WT_CHECK_EQ(fixed->dwFileType, VFT_DLL);
}

#if !defined(_WIN64)
struct ConventionCall {
  const char* name;
  uint32_t argumentCount;
};
#endif

}  // namespace

void runExportCases(Library& library) {
  runCase("export table: exactly the eleven TQ_ names, undecorated",
          [&] { checkExportTable(library.module); });
  runCase("version resource: the project version, file type DLL",
          [&] { checkVersionResource(library.module); });
#if !defined(_WIN64)

  // Arguments that make each export return at once on a freshly loaded library: null pointers
  // and zero values, so start-up refuses its arguments and the rest find no instrument.
  const ConventionCall calls[] = {
      {"TQ_Startup", 1},        {"TQ_StartupComm", 2},      {"TQ_GetDetailedError", 1},
      {"TQ_GetRefreshRate", 1}, {"TQ_GetXYZEx", 5},         {"TQ_GetXYZ", 4},
      {"TQ_GetReadings", 4},    {"TQ_GetRawUnfiltered", 2}, {"TQ_ReadEEPROM", 2},
      {"TQ_WriteEEPROM", 2},    {"TQ_Shutdown", 0}};
  runCase("calling convention: every export leaves its arguments to the caller (cdecl)", [&] {
    const uint32_t zeros[5] = {};
    for (const ConventionCall& call : calls) {
      const void* fn = reinterpret_cast<const void*>(GetProcAddress(library.module, call.name));
      if (fn == nullptr) {
        std::printf("       %s not found\n", call.name);
        wintest::fail(__FILE__, __LINE__, "export present");
        continue;
      }
      uint32_t popped = calleePoppedBytes(fn, zeros, call.argumentCount);
      if (popped != 0)
        std::printf("       %s removed %lu bytes\n", call.name, (unsigned long)popped);
      WT_CHECK_EQ(popped, 0);
    }
  });
#endif
}

}  // namespace wintest
