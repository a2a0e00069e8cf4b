#include "front/cli.h"

#include <exception>
#include <new>

#include "export/exporter.h"
#include "front/program_values.h"
#include "front/version.h"
#include "platform/document.h"
#include "platform/os/fs.h"

namespace psdsplit {

std::string PSD_fullpath_str;
std::string ScaleRatio_float;
std::string SaveFolder_fullpath_str;

namespace {

std::string_view strip_run(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// A diagnostic is one line whatever a path or a file's contents put in it.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

void size_query(std::ostream& out) {
  std::unique_ptr<Document> document = open_document(PSD_fullpath_str);
  out << document->width() << ',' << document->height() << kLineBreak;
}

// The usage text, for a call with fewer than three arguments: a caller that
// asked for it with --help or -h gets it without the complaint. Its first
// line always starts with the program's name and version, so that a person
// reporting a fault can say which build they ran.
void print_usage(int argc, const char* const* argv, std::ostream& err) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  err << "psdsplit " PSDSPLIT_VERSION;
  if (first != "--help" && first != "-h") err << ": expected three arguments";
  err << kLineBreak;
  constexpr std::string_view kLines[] = {
      "usage: psdsplit DOCUMENT SCALE SAVEFOLDER    export every layer",
      "       psdsplit DOCUMENT ANYTHING readres    print the canvas size as WIDTH,HEIGHT",
      "  DOCUMENT    the PSD or PSB file to read",
      "  SCALE       factor for every number in the layout file; the PNG files keep",
      "              the document's pixels",
      "  SAVEFOLDER  folder that receives result/ (a PNG file per layer, in folders",
      "              that mirror the groups) and the layout file result.txt;",
      "              created when missing, empty for the current folder",
      "  readres     this exact word as the third argument asks for the size only;",
      "              the second argument is then not looked at",
  };
  for (std::string_view line : kLines) err << line << kLineBreak;
}

}  // namespace

std::string clean_argument(std::string_view argument) {
  std::string_view text = strip_run(argument, '"');
  text = strip_run(text, '\\');
  text = strip_run(text, ' ');
  return std::string(text);
}

int run_program(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // Every argument is read before anything else happens, so that a missing
  // one stops the run before a document is touched.
  if (argc < 4) {
    print_usage(argc, argv, err);
    return kExitUsage;
  }
  // Before any file is begun, so that an interrupted run leaves none.
  install_interrupt_cleanup();
  PSD_fullpath_str = clean_argument(argv[1]);
  ScaleRatio_float = argv[2];
  SaveFolder_fullpath_str = clean_argument(argv[3]);

  try {
    if (SaveFolder_fullpath_str == "readres") {
      size_query(out);
    } else {
      PSDPaser exporter(PSD_fullpath_str, out);
    }
    out.flush();
    if (!out) {
      err << "psdsplit: cannot write to standard output" << kLineBreak;
      return kExitFailure;
    }
  } catch (const std::bad_alloc&) {
    err << "psdsplit: out of memory" << kLineBreak;
    return kExitFailure;
  } catch (const std::exception& e) {
    err << "psdsplit: " << one_line(e.what()) << kLineBreak;
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace psdsplit
