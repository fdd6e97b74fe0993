#include "lensorctl_run.h"

#include "internal/tool_support.h"

namespace {

// The child's output in lines an edit box shows: CR LF, whatever it wrote.
std::string WithCrLf(const std::string& text) {
    std::string lines;
    for (size_t i = 0; i < text.size(); ++i) {
        // Carriage returns are dropped and put back before each line feed, so "a\nb" and "a\r\nb"
        // both become "a\r\nb".
        if (text[i] == '\r') continue;
        if (text[i] == '\n') lines += '\r';
        lines += text[i];
    }
    return lines;
}

// Appends what waits in the pipe, without blocking.
void Drain(HANDLE pipe, std::string* output) {
    DWORD available = 0;
    // Looks before reading, since ReadFile on an empty pipe would block. The peek fails once the
    // pipe is broken, which ends the loop too.
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        char buffer[4096];
        DWORD read = 0;
        if (!ReadFile(pipe, buffer, available < sizeof(buffer) ? available : sizeof(buffer), &read, nullptr) || read == 0)
            return;
        output->append(buffer, read);
    }
}

bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Where the runtime's installers put lensorctl.exe (Program Files\QvLensor)
// when they put the applet into the system folder; empty when Windows does
// not say where Program Files is.
std::string InstalledLensorctl() {
    RegKey windows = db::OpenForRead(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion");
    char programFiles[db::kStringBufferSize];
    if (!windows || !db::ReadString(windows.get(), "ProgramFilesDir", programFiles) || !programFiles[0]) return {};
    return std::string(programFiles) + "\\QvLensor\\lensorctl.exe";
}

}  // namespace

std::string Quoted(const std::string& text) {
    // As the C runtime splits a command line: backslashes count only before
    // a quote, where each is doubled and the quote escaped.
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

LensorctlRun RunLensorctl(const std::string& folder, const std::string& arguments, DWORD timeoutMs) {
    LensorctlRun run;
    const std::string beside = folder + "lensorctl.exe";
    const std::string installed = InstalledLensorctl();
    const std::string program = Exists(beside) || installed.empty() || !Exists(installed) ? beside : installed;
    if (!Exists(program)) {
        run.failure = "lensorctl.exe is not installed beside this applet (looked for " + beside +
                      (installed.empty() ? std::string() : " and " + installed) +
                      "). Install the QvLensor runtime, or the QvLensor tools into the applet's folder.";
        return run;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        run.failure = "lensorctl cannot be started: no pipe for its output (error " + std::to_string(GetLastError()) + ").";
        return run;
    }
    KernelHandle reader(readEnd), writer(writeEnd);
    // Only the write end is the child's: a read end it inherited would keep
    // the pipe open after it ended.
    HANDLE ownRead = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), readEnd, GetCurrentProcess(), &ownRead, 0, FALSE, DUPLICATE_SAME_ACCESS))
        reader.reset(ownRead);

    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = nullptr;
    startup.hStdOutput = writer.get();
    startup.hStdError = writer.get();
    std::string command = Quoted(program) + " " + arguments;
    PROCESS_INFORMATION process = {};
    // No console window: the output goes to the pipe.
    if (!CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, folder.c_str(),
                        &startup, &process)) {
        run.failure = "lensorctl.exe cannot be started (error " + std::to_string(GetLastError()) + ").";
        return run;
    }
    KernelHandle child(process.hProcess), thread(process.hThread);
    writer.reset();

    std::string output;
    const DWORD start = GetTickCount();
    DWORD waited = WAIT_TIMEOUT;
    while (waited == WAIT_TIMEOUT && GetTickCount() - start < timeoutMs) {
        Drain(reader.get(), &output);
        waited = WaitForSingleObject(child.get(), 50);
    }
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(child.get(), 1);
        WaitForSingleObject(child.get(), 5000);
        Drain(reader.get(), &output);
        run.output = WithCrLf(output);
        run.failure = "lensorctl did not finish within " + std::to_string(timeoutMs / 1000) + " seconds and was stopped.";
        return run;
    }
    Drain(reader.get(), &output);
    GetExitCodeProcess(child.get(), &run.exitCode);
    run.output = WithCrLf(output);
    run.ran = true;
    return run;
}
