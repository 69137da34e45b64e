// What differs between POSIX and Windows outside the serial port. The system's error texts are
// in errors.h, the Ctrl-C handler in interrupt.h, the files written in output_file.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

bool isTerminal(FILE* stream);

// Standard input, output or error that the caller closed is opened again on the null device,
// read-only, so that no port or file the tool opens takes its number and a write of the
// results fails, as it should, instead of landing there.
void guardStandardStreams();

// Columns of the terminal behind `stream`; 0 when it is none or does not say.
int terminalColumns(FILE* stream);

// "tqsense.dll file version 1.0.0.0" on Windows; empty elsewhere.
std::string libraryVersionText();

// Where backups go unless --backup-dir says otherwise: $XDG_DATA_HOME/tqsense/backups (by
// default ~/.local/share/tqsense/backups), or %LOCALAPPDATA%\tqsense\backups on Windows.
std::string defaultBackupFolder();

}  // namespace cli
