// Node-API comes from the host: node.exe, or an embedding host's libnode.dll. The imports name
// node.exe and are bound when first used; this hook sends them to whichever module serves them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// This needs windows.h first.
#include <delayimp.h>

namespace {

FARPROC WINAPI load_hook(unsigned event, PDelayLoadInfo info) {
  if (event != dliNotePreLoadLibrary || ::lstrcmpiA(info->szDll, "node.exe") != 0) return nullptr;
  HMODULE libnode = ::GetModuleHandleA("libnode.dll");
  return reinterpret_cast<FARPROC>(libnode != nullptr ? libnode : ::GetModuleHandleA(nullptr));
}

}  // namespace

PfnDliHook __pfnDliNotifyHook2 = load_hook;
