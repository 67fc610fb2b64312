/*
 * Carries the process from start to exit code: console, COM, command line, single-instance check,
 * window and message loop. RunHost splits the arguments into files and application arguments, then
 * a named mutex tells it whether another instance is running. decideLaunch may hand the work to
 * that instance, which ends this launch early with 0. Otherwise the files go to the RunnerWindow
 * and the application arguments to the engine project. Once the mutex call is made, the exits pass
 * through one lambda that undoes COM and the mutex.
 */
#include "win32/host_main.h"

#include <objbase.h>

#include <io.h>
#include <cstdio>
#include <iostream>

#include "core/launch.h"
#include "win32/instance_forwarding.h"
#include "win32/runner_window.h"
#include "win32/win32_file_system.h"
#include "win32/win32_text.h"

namespace kovra::host::win32 {

EngineProject EngineProject::FromDataFolder(const std::wstring& dataFolder) {
    return {dataFolder + L"\\assets", dataFolder + L"\\icudtl.dat", dataFolder + L"\\app.so", {}};
}

std::wstring EngineProject::DefaultDataFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    const size_t cut = folder.find_last_of(L"\\/");
    // Cuts at the last slash of either kind: C:\Apps\kovra.exe gives C:\Apps, and so C:\Apps\data.
    // A path without a slash gives .\data.
    folder = cut == std::wstring::npos ? L"." : folder.substr(0, cut);
    return folder + L"\\data";
}

WindowPoint InitialWindowOrigin() {
    HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) {
        return {0, 0};
    }
    // The work area leaves out the taskbar. Its edges are turned into a size here: left 0 and
    // right 1920 give a width of 1920.
    const RECT& work = info.rcWork;
    return initialWindowOrigin({work.left, work.top, work.right - work.left, work.bottom - work.top},
                               MonitorDpi(monitor));
}

void AttachDebugConsole() {
    if (!AllocConsole()) {
        return;
    }
    FILE* unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0) {
        _dup2(_fileno(stdout), 1);
    }
    if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0) {
        _dup2(_fileno(stdout), 2);
    }
    std::ios::sync_with_stdio();
}

int RunHost(EngineEmbedding& engine) {
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) {
        AttachDebugConsole();
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    EngineProject project = EngineProject::FromDataFolder(EngineProject::DefaultDataFolder());
    Win32FileSystem fileSystem;
    std::vector<std::u16string> arguments;
    for (const auto& argument : CollectCommandLineArguments()) {
        arguments.push_back(Narrow16(argument));
    }
    const SplitArguments split = splitCommandLine(arguments, fileSystem);

    HANDLE mutex = CreateMutexW(nullptr, TRUE, kSingleInstanceMutex);
    // GetLastError has to be read straight after CreateMutexW, before another call overwrites it.
    // If the mutex cannot be created, this launch counts as the first.
    const bool anotherRuns = mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
    const bool ownsMutex = mutex != nullptr && !anotherRuns;
    auto finish = [&](int code) {
        CoUninitialize();
        if (mutex) {
            // Opening an existing mutex gives no ownership, and a thread can release just what it
            // owns; the handle is closed either way.
            if (ownsMutex) {
                ReleaseMutex(mutex);
            }
            CloseHandle(mutex);
        }
        return code;
    };

    Win32RunningInstance running;
    if (decideLaunch(anotherRuns, split, running) == LaunchDecision::exitForwarded) {
        return finish(0);
    }

    project.entryPointArguments = split.applicationArguments;
    RunnerWindow window(engine, project, split.files);
    if (!window.CreateNativeWindow(kWindowTitle, InitialWindowOrigin(), kMainWindowSize)) {
        return finish(1);
    }
    window.SetQuitOnDestroy(true);
    MSG message;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error, so the loop ends on both.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return finish(0);
}

}  // namespace kovra::host::win32
