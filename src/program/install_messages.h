// What the install's outcome says to the user and to support: the error box
// text and the run log's lines. The install itself only reports.
#pragma once

#include <string>

#include "program/install_report.h"

namespace update {

// The error box when a copy of the application could not be closed, before
// the install or during it.
extern const char kApplicationNotClosedMessage[];

// The error box text for an update that was not installed.
std::string DescribeInstallFailure(const InstallReport& report);

// Writes what the install did, and why it did not, to the run log.
void LogInstall(const InstallReport& report);

}  // namespace update
