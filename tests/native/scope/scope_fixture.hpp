/*
 * Gives each test its own folder on disk: SetUp creates it, TearDown deletes it with its contents,
 * and the helpers between them turn paths relative to it into absolute ones.
 */
#pragma once
// A temporary folder per test, with the XDG folders pointed inside it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantor-scope-XXXXXX").string();
        // mkdtemp writes the real name over the X's, so pattern names the folder only after this
        // call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = std::filesystem::canonical(pattern);
        setenv("XDG_DATA_HOME", (m_root / "xdg-data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root / "xdg-config").c_str(), 1);
    }
    void TearDown() override {
        // With an error code, a failed removal does not throw.
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    std::filesystem::path make_folder(const std::filesystem::path& relative) {
        std::filesystem::create_directories(m_root / relative);
        return m_root / relative;
    }
    std::filesystem::path make_file(const std::filesystem::path& relative, const std::string& content = "x") {
        std::filesystem::create_directories((m_root / relative).parent_path());
        std::ofstream(m_root / relative, std::ios::binary) << content;
        return m_root / relative;
    }
    // Only builds the name; nothing is created.
    std::string path(const std::filesystem::path& relative) const { return (m_root / relative).string(); }

    std::filesystem::path m_root;
};
