#include "documents/document_commands.hpp"

namespace {
const char* NOT_AVAILABLE = "Comando non disponibile in questa build";
}

Result<std::string> import_docx_for_orlume(AppHandle&, const std::string&, const std::string&) {
    return fail(NOT_AVAILABLE);
}
Result<std::string> bind_orlume_source_folder(AppHandle&, const std::string&, const std::string&) {
    return fail(NOT_AVAILABLE);
}
Result<std::string> list_registered_docx_for_orlume(AppHandle&, const std::string&, const std::string&) {
    return fail(NOT_AVAILABLE);
}
Result<std::string> recover_registered_docx_for_orlume(AppHandle&, const std::string&, const std::string&) {
    return fail(NOT_AVAILABLE);
}
