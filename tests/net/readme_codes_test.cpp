// The README's table of error codes names every code the service answers,
// each once, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "net/errorCode.h"

namespace qp {
namespace {

TEST(ErrorCodeTable, TheReadmeListsEveryCodeOnce) {
    std::ifstream in(QP_SOURCE_DIR "/README.md");
    ASSERT_TRUE(in) << "README.md not found";
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const auto start = text.find("### Error codes");
    ASSERT_NE(start, std::string::npos);
    // The table: from its header row to the first blank line.
    const auto header = text.find("| `code` | Status | Meaning |", start);
    ASSERT_NE(header, std::string::npos);
    const std::string section = text.substr(header, text.find("\n\n", header) - header);
    static const std::regex row(R"(\n\| `([a-z_]+)` \| (\d{3}|in `failed`) \| [^|\n]+ \|)");
    std::multiset<std::string> listed;
    for (auto it = std::sregex_iterator(section.begin(), section.end(), row); it != std::sregex_iterator(); ++it)
        listed.insert((*it)[1].str());
    std::multiset<std::string> codes;
    for (const auto c : net::all_error_codes()) codes.insert(std::string(net::code_name(c)));
    EXPECT_EQ(listed, codes);
}

// The API description names the same codes, and every error body has one.
TEST(ErrorCodeTable, TheApiDescriptionListsEveryCode) {
    std::ifstream in(QP_SOURCE_DIR "/templates/openapi.json");
    ASSERT_TRUE(in) << "templates/openapi.json not found";
    const auto doc = nlohmann::json::parse(in);
    const auto& schemas = doc.at("components").at("schemas");
    std::vector<std::string> described = schemas.at("ErrorCode").at("enum").get<std::vector<std::string>>();
    std::vector<std::string> codes;
    for (const auto c : net::all_error_codes()) codes.emplace_back(net::code_name(c));
    EXPECT_EQ(described, codes);
    for (const char* schema : {"ErrorBody", "FailedItem"}) {
        const auto required = schemas.at(schema).at("required").get<std::vector<std::string>>();
        EXPECT_NE(std::find(required.begin(), required.end(), "code"), required.end()) << schema;
    }
}

TEST(ErrorCodeTable, NamesAreDistinctSnakeCase) {
    std::set<std::string> seen;
    for (const auto c : net::all_error_codes()) {
        const std::string name(net::code_name(c));
        EXPECT_TRUE(std::regex_match(name, std::regex("[a-z]+(_[a-z]+)*"))) << name;
        EXPECT_TRUE(seen.insert(name).second) << name << " twice";
    }
}

}  // namespace
}  // namespace qp
