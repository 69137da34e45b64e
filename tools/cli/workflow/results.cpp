/*
 * Takes a run file to its analysis, and an analysis to the files a command asked for.
 * analyseRunFile reads the records, warns of torn lines and picks the uniformity or the
 * verification analysis; writeReportFiles tells the two kinds apart again by the key "cells". The
 * page is rendered once and serves both the HTML report and the PDF.
 */
#include "workflow/results.h"

#include <filesystem>

#include "command_line/numbers.h"
#include "line/instrument.h"
#include "output/cgats.h"
#include "output/pdf.h"
#include "output/report_html.h"
#include "platform/output_file.h"
#include "workflow/uniformity.h"
#include "workflow/verification.h"

namespace cli {
namespace {

void writeWhole(const std::string& path, const std::string& text, const std::string& what) {
  try {
    replaceFile(path, text);
  } catch (const std::runtime_error& e) {
    throw Failure("cannot write the " + what + ": " + e.what(), kExitFailed);
  }
}

void warnTorn(const RunRecords& records, const std::string& path, Report& report) {
  for (size_t line : records.tornLines) {
    report.warning(path + ": line " + std::to_string(line) +
                   " was cut off while it was written and is left out");
  }
}

}  // namespace

Json analyseRunFile(const std::string& path, Report& report) {
  RunRecords records = readRunFile(path);
  warnTorn(records, path, report);
  // Covers only the analysis: a field that is missing or of the wrong type becomes an error naming
  // the file, while a UsageError passes through unchanged.
  try {
    if (isUniformityRun(records)) return analyseUniformity(records, path);
    return analyseRun(records, path);
  } catch (const Json::exception& e) {
    throw UsageError(path + ": a line does not hold what a run file holds (" + e.what() + ")");
  }
}

// The files are made one after the other, so when a later one fails, the earlier ones stay on disk
// and the fact "files" is not reported.
void writeReportFiles(const Json& analysis, const Json& before, const std::string& html,
                      const std::string& pdf, const std::string& cgats, Report& report) {
  Json files = Json::object();
  bool uniformity = analysis.contains("cells");
  std::string page = uniformity ? uniformityHtmlReport(analysis) : htmlReport(analysis, before);
  if (!html.empty()) {
    writeWhole(html, page, "HTML report");
    files["html"] = html;
  }
  if (!cgats.empty()) {
    writeWhole(cgats, cgatsOf(analysis), "CGATS file");
    files["cgats"] = cgats;
  }
  if (!pdf.empty()) {
    std::string source = html;
    if (source.empty()) {
      // The PDF is printed from a page on disk. Without an HTML report, out.pdf gets a passing
      // out.pdf.html, removed after printing whether that succeeds or fails.
      source = pdf + ".html";
      writeWhole(source, page, "HTML page for the PDF");
    }
    try {
      printToPdf(source, pdf);
    } catch (...) {
      // remove() is given an error code so that a failed removal does not throw in place of the
      // printing error.
      std::error_code ignored;
      if (html.empty()) std::filesystem::remove(source, ignored);
      throw;
    }
    std::error_code ignored;
    if (html.empty()) std::filesystem::remove(source, ignored);
    files["pdf"] = pdf;
  }
  if (!files.empty()) report.fact("files", files);
}

}  // namespace cli
