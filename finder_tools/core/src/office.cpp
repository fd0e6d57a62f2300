// ToolCore: new empty Word, Excel and PowerPoint documents, zipped by the archiver tool.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <platform/files.h>

#include "base/codec.h"
#include "finder_tools/tool_core.h"

namespace finder_tools {

namespace {

namespace files = platform::files;
using Path = std::filesystem::path;

constexpr const char* kContentTypes = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr const char* kPackageRelationships = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kOfficeRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kWordprocessing = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kSpreadsheet = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kPresentation = "http://schemas.openxmlformats.org/presentationml/2006/main";

struct OfficeFormat {
  std::string_view format;
  std::string_view part;
  std::string_view contentType;
};

constexpr OfficeFormat kFormats[] = {
    {"docx", "word/document.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"},
    {"xlsx", "xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"},
    {"pptx", "ppt/presentation.xml",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"},
};

std::string uuidText() {
  auto uuid = nivola::codec::randomUuid();
  if (!uuid) throw files::FileError(errno, "random", "uuid");
  return *uuid;
}

void writePart(const Path& work, std::string_view name, const std::string& text) {
  const Path path = work / std::string(name);
  files::createDirectories(path.parent_path().string(), 0700);
  files::writeFileAtomic(path.string(), R"(<?xml version="1.0" encoding="UTF-8"?>)" + text,
                         {.mode = 0644, .noReplace = true});
}

}  // namespace

Path ToolCore::office(const Path& folder, std::string_view name, std::string_view format) const {
  // The parts and the archive live in a fresh folder of this process's own under unforeseeable
  // names, private while they are written; nothing of it outlives the call.
  const files::PrivateFolder temporary;
  const Path work(temporary.item(uuidText()));
  if (::mkdir(work.c_str(), 0700) != 0) throw files::FileError(errno, "create folder", work.string());

  const OfficeFormat* entry = nullptr;
  for (const OfficeFormat& row : kFormats) {
    if (row.format == format) entry = &row;
  }
  if (!entry) throw ToolFailure("此格式需要导入真实模板");
  const std::string part(entry->part);
  const bool workbook = format == "xlsx";

  writePart(
      work, "[Content_Types].xml",
      std::string("<Types xmlns=\"") + kContentTypes +
          "\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
          "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName=\"/" +
          part + "\" ContentType=\"" + std::string(entry->contentType) + "\"/>" +
          (workbook ? "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
                      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
                    : "") +
          "</Types>");
  writePart(work, "_rels/.rels",
            std::string("<Relationships xmlns=\"") + kPackageRelationships + "\"><Relationship Id=\"rId1\" Type=\"" +
                kOfficeRelationships + "/officeDocument\" Target=\"" + part + "\"/></Relationships>");
  if (format == "docx") {
    writePart(
        work, part,
        std::string("<w:document xmlns:w=\"") + kWordprocessing + "\"><w:body><w:p/><w:sectPr/></w:body></w:document>");
  } else if (workbook) {
    writePart(work, part,
              std::string("<workbook xmlns=\"") + kSpreadsheet + "\" xmlns:r=\"" + kOfficeRelationships +
                  "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
    writePart(work, "xl/_rels/workbook.xml.rels",
              std::string("<Relationships xmlns=\"") + kPackageRelationships + "\"><Relationship Id=\"rId1\" Type=\"" +
                  kOfficeRelationships + "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>");
    writePart(work, "xl/worksheets/sheet1.xml",
              std::string("<worksheet xmlns=\"") + kSpreadsheet + "\"><sheetData/></worksheet>");
  } else {
    writePart(work, part,
              std::string("<p:presentation xmlns:p=\"") + kPresentation +
                  "\"><p:sldIdLst/><p:sldSz cx=\"9144000\" cy=\"6858000\"/>"
                  "<p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>");
  }

  const Path zip(temporary.item(uuidText() + ".zip"));
  process("/usr/bin/ditto", {"-c", "-k", work.string(), zip.string()}, std::nullopt);

  // The document goes in under a free name of the folder as it is held once; one that appears
  // meanwhile is never replaced.
  const files::HeldItem into = files::holdItem(unique(folder, name).string());
  return putInPlace(zip, into, name);
}

}  // namespace finder_tools
