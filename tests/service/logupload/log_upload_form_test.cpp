/*
 * Pins the multipart body that BuildLogUploadForm produces, both from archive bytes in memory and
 * from the file at archive_path. The first test compares the whole body byte for byte, then has
 * the peer's parser read it. The second holds the disk overload to the in-memory one and tries
 * extreme field values.
 */
#include "service/logupload/log_upload_form.h"

#include <gtest/gtest.h>

#include "peers/taliq/log_collection_service.h"
#include "support/temp_dir.h"

namespace taliq::logic {
namespace {

TEST(LogUploadFormTest, GoldenBytes) {
    LogUploadFields fields;
    fields.vid = 0;
    fields.device_id = "";
    fields.archive_path = "/tmp/x/crash.dmp.zip";
    fields.app_version = "1.0.0.1";
    fields.os_version = "6.1";
    fields.client_time = 1700000000;
    // The explicit length keeps the embedded NUL and the "zip" after it; without it the string
    // would stop at 8 bytes. The CRLF and "--" inside must not pass for a delimiter.
    const std::string archive("PK\x03\x04\r\n--\0zip", 12);
    const std::string b = kLogUploadBoundary;
    // Fields without a value (sid, deviceid, imei, nickname) still get a part, and the filename is
    // the path's last component only.
    const std::string expected =
        "--" + b + "\r\n"
        "Content-Disposition: form-data; name=\"UploadFile\"; filename=\"crash.dmp.zip\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        archive +
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"appid\"\r\n\r\n19"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"authtype\"\r\n\r\n1"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"sid\"\r\n\r\n"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"vid\"\r\n\r\n0"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"appversion\"\r\n\r\n1.0.0.1"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"platform\"\r\n\r\n5"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"os\"\r\n\r\n6.1"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"device\"\r\n\r\nPC"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"deviceid\"\r\n\r\n"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"imei\"\r\n\r\n"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"clitime\"\r\n\r\n1700000000"
        "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"nickname\"\r\n\r\n"
        "\r\n--" + b + "--\r\n";
    EXPECT_EQ(BuildLogUploadForm(fields, archive), expected);
    EXPECT_EQ(b.size(), 64u);
    EXPECT_EQ(b.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // The peer's parser reads the same form back.
    std::vector<peer::FormPart> parts;
    ASSERT_TRUE(peer::ParseMultipartForm("multipart/form-data; boundary=" + b, expected, &parts));
    // One archive part plus twelve fields; vid is at index 4, after UploadFile, appid, authtype
    // and sid.
    ASSERT_EQ(parts.size(), 13u);
    EXPECT_EQ(parts[0].content, archive);
    EXPECT_EQ(parts[4].name, "vid");
    EXPECT_EQ(parts[4].content, "0");
}

TEST(LogUploadFormTest, ArchiveIsReadFromDisk) {
    test::TempDir dir("ktq-form");
    LogUploadFields fields;
    // The largest unsigned 64-bit value, which would print as -1 if it passed through a signed
    // type.
    fields.vid = 18446744073709551615ull;
    fields.device_id = "client key";
    fields.archive_path = dir / "a.zip";
    fields.client_time = -5;
    EXPECT_FALSE(BuildLogUploadForm(fields));  // missing
    std::filesystem::create_directories(dir / "folder.zip");
    fields.archive_path = dir / "folder.zip";
    EXPECT_FALSE(BuildLogUploadForm(fields));  // not a file
    fields.archive_path = dir / "a.zip";
    test::WriteFile(fields.archive_path, std::string(100000, 'z'));
    const auto body = BuildLogUploadForm(fields);
    ASSERT_TRUE(body);
    // archive_path still supplies the filename here, so the two bodies can be equal.
    EXPECT_EQ(*body, BuildLogUploadForm(fields, std::string(100000, 'z')));
    // The blank line before and the CRLF after make this match the whole value, not part of a
    // longer one.
    EXPECT_NE(body->find("\r\n\r\n18446744073709551615\r\n"), std::string::npos);
    EXPECT_NE(body->find("\r\n\r\nclient key\r\n"), std::string::npos);
    EXPECT_NE(body->find("\r\n\r\n-5\r\n"), std::string::npos);
}

}  // namespace
}  // namespace taliq::logic
