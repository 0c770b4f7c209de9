// The checks every creation of an archive runs first.
//
// `validate_compress_request` asks: is the format creatable, do the inputs exist, is the output new
// and named with the format's extension, does the format accept the password, is the output's place
// safe, and do the inputs hold nothing 7zz would wait on or read without end (a FIFO, socket or
// device). Its path-safety part, `check_compress_paths`, runs again right before anything is
// written: the output's folder must be reached without links, the output must not exist, and it
// must not land inside an input folder or on an input file. Paths are compared component by
// component.
//
// Every refusal is a failure value: its application error code and its Japanese text. The
// functions read the file system (metadata and the final paths of folders) and write nothing.
// Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/format_catalogue.h"
#include "core/app_failure.h"
#include "platform/secret_buffer.h"

namespace orvanta {

// Refusals shared with the command builder ("{}" parts are the format text or the extension).
inline const AppFailure kCompressInputEmptyMessage{AppErrorCode::ERR_INPUT_EMPTY,
    "Orvanta: 圧縮するファイルまたはフォルダーが選択されていません"};
inline const AppFailure kCompressInputNotFoundMessage{AppErrorCode::ERR_INPUT_NOT_FOUND,
    "Orvanta: 圧縮する項目が見つかりません"};
inline const AppFailure kCompressOutputIsInputMessage{AppErrorCode::ERR_DEST_UNSAFE,
    "Orvanta: 入力ファイルと同じ場所には保存できません"};
inline const AppFailure kCompressOutputExistsMessage{AppErrorCode::ERR_DEST_EXISTS,
    "Orvanta: 同名の出力ファイルが既にあります。別の名前を指定してください"};
inline const AppFailure kCompressPasswordRequiredMessage{AppErrorCode::ERR_PW_REQUIRED,
    "Orvanta: パスワードを入力してください"};
inline const AppFailure kCompressZipPasswordCharactersMessage{
    AppErrorCode::ERR_ZIP_PASSWORD_CHARACTERS,
    "Orvanta: ZIP のパスワードは半角英数字・記号・スペースを使用してください。日本語などを使う場合は "
    "7z を選んでください。"};
inline const AppFailure kCompressPathsUnsafeMessage{AppErrorCode::ERR_DEST_UNSAFE,
    "Orvanta: 圧縮の入出力パスの安全性を確認できませんでした"};
inline const AppFailure kCompressOutputUnsafeMessage{AppErrorCode::ERR_DEST_UNSAFE,
    "Orvanta: 圧縮の出力先の安全性を確認できませんでした"};
inline const AppFailure kCompressOutputFolderMessage{AppErrorCode::ERR_DEST_UNSAFE,
    "Orvanta: 出力先フォルダーが見つからないか、安全性を確認できませんでした"};
inline const AppFailure kCompressLinkMessage{AppErrorCode::ERR_DEST_UNSAFE,
    "Orvanta: 圧縮の入出力パスにリンクまたは再解析ポイントが含まれています"};
inline const AppFailure kCompressOutsideInputFolderMessage{AppErrorCode::ERR_DEST_UNSAFE,
    "Orvanta: 圧縮ファイルは入力フォルダーの外に保存してください"};
inline const AppFailure kCompressSamePlaceMessage{AppErrorCode::ERR_DEST_UNSAFE,
    "Orvanta: 入力ファイルと同じ場所には保存できません"};

// "Orvanta: {format} 形式での作成には対応していません（解凍のみ対応） [QV:ERR_CREATE_NOT_SUPPORTED]"
AppFailure format_not_creatable_message(std::string_view format);
// "Orvanta: 出力ファイルの拡張子は .{extension} にしてください [QV:ERR_CREATE_NOT_SUPPORTED]"
AppFailure wrong_extension_message(std::string_view extension);
// "Orvanta: {format} 形式はパスワード付き圧縮に対応していません [QV:ERR_CREATE_NOT_SUPPORTED]"
AppFailure password_not_accepted_message(std::string_view format);
// "Orvanta: {format} 形式で圧縮できるのは1つのファイルだけです [QV:ERR_CREATE_NOT_SUPPORTED]"
AppFailure single_file_message(std::string_view format);

// True when every character of the password lies in U+0020..U+007F (what a ZIP password may hold).
bool zip_password_characters_ok(std::string_view password);

// The whole request check, in its fixed order; the first failure is returned. `password` is null
// when the request carries none.
std::expected<void, AppFailure> validate_compress_request(
    const std::filesystem::path& output, const std::vector<std::filesystem::path>& inputs,
    std::string_view format, const platform::SecretBuffer* password);

// Refuses an input that 7zz would block on or read without end: a FIFO, socket or device given as
// an input, or found anywhere in an input folder, directly or as the target of a symbolic link,
// gives the input-not-found message. Folders are walked once, by descriptor and without following
// links (a link's target is only examined for its kind); an item that vanishes meanwhile or a
// folder that cannot be read is passed over (7zz reports those itself), and a folder replaced
// during the walk gives the input-output message.
std::expected<void, AppFailure> check_compress_input_kinds(
    const std::vector<std::filesystem::path>& inputs);

// The path-safety check, relative to the process's current folder.
std::expected<void, AppFailure> check_compress_paths(
    const std::filesystem::path& output, const std::vector<std::filesystem::path>& inputs);
// The same relative to `base_folder`, which stands for the current folder.
std::expected<void, AppFailure> check_compress_paths_from(
    const std::filesystem::path& output, const std::vector<std::filesystem::path>& inputs,
    const std::filesystem::path& base_folder);

// `path` made absolute against `base_folder` (non-empty and absolute), "." dropped and ".." taken
// back lexically; a ".." above the root fails.
std::expected<std::filesystem::path, AppFailure> normalize_compress_path(
    const std::filesystem::path& path, const std::filesystem::path& base_folder);
// Normalised, free of links, made final through the file system, checked again.
std::expected<std::filesystem::path, AppFailure> resolve_compress_path(
    const std::filesystem::path& path, const std::filesystem::path& base_folder);
// Walks the absolute path from its root: a symbolic link anywhere gives the link message, a
// component that cannot be examined or a non-folder before the end the input-output message.
std::expected<void, AppFailure> reject_link_components(const std::filesystem::path& path);
// True when `path` starts with all of `prefix`'s components, compared ordinally ignoring case.
bool path_has_prefix_ignore_case(const std::filesystem::path& path,
                                 const std::filesystem::path& prefix);
// A link refusal unchanged; anything else becomes the output-folder message.
AppFailure output_folder_failure_message(AppFailure failure);

}  // namespace orvanta
