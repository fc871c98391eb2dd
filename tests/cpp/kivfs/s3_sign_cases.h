// Made by s3_sign_cases.py from botocore's S3 signer; do not edit.
#pragma once

#include <initializer_list>
#include <utility>

struct S3SignCase {
    const char *name, *method, *scheme, *endpoint, *bucket, *key;
    bool path_style;
    const char *region;
    std::initializer_list<std::pair<const char*, const char*>> query, headers;
    const char *body, *payload, *token, *url, *canonical, *authorization;
};

inline const S3SignCase S3_SIGN_CASES[] = {
    {"get_path_style", "GET", "http", "127.0.0.1:9000", "data", "train/000001.jpg", true, "us-east-1",
     {},
     {{"If-Match", "\"9b2cf535f27731c974343645a3985328\""}},
     "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "",
     "http://127.0.0.1:9000/data/train/000001.jpg",
     "GET\n/data/train/000001.jpg\n\nhost:127.0.0.1:9000\nif-match:\"9b2cf535f27731c974343645a3985328\"\nx-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-date:20261213T160509Z\n\nhost;if-match;x-amz-content-sha256;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261213/us-east-1/s3/aws4_request, SignedHeaders=host;if-match;x-amz-content-sha256;x-amz-date, Signature=bd3d7826ebdd88252a40130cd03439dfee432b3cfac9777a5af0b90c1fdc42f3"},
    {"head_virtual_token", "HEAD", "https", "s3.eu-west-3.example.test", "my-bucket", "dir/obj.bin", false, "eu-west-3",
     {},
     {},
     "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "FQoGZXIvYXdzEJr//////////wEaDAN+token/with=signs",
     "https://my-bucket.s3.eu-west-3.example.test/dir/obj.bin",
     "HEAD\n/dir/obj.bin\n\nhost:my-bucket.s3.eu-west-3.example.test\nx-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-date:20261213T160509Z\nx-amz-security-token:FQoGZXIvYXdzEJr//////////wEaDAN+token/with=signs\n\nhost;x-amz-content-sha256;x-amz-date;x-amz-security-token\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261213/eu-west-3/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, Signature=d1a6fa447440aabd9caefc912057f698f983829260c678831786d7ee753a0dc4"},
    {"list_v2_query", "GET", "http", "localhost:4566", "kiv-test", "", true, "us-east-1",
     {{"list-type", "2"}, {"prefix", "a b/\xc3""\xbc""&=+"}, {"max-keys", "1000"}, {"delimiter", "/"}, {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="}, {"start-after", "x~y*z"}},
     {},
     "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "",
     "http://localhost:4566/kiv-test",
     "GET\n/kiv-test\ncontinuation-token=1ueGcxLPRx1Tr%2FXYExHnhbYLgveDs2J%2Fwm36Hy4vbOwM%3D&delimiter=%2F&list-type=2&max-keys=1000&prefix=a%20b%2F%C3%BC%26%3D%2B&start-after=x~y%2Az\nhost:localhost:4566\nx-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-date:20261213T160509Z\n\nhost;x-amz-content-sha256;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261213/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=b202bf3ab0f911709368805e94455642ebe2adef94c9e48cbc1896cef8ca295d"},
    {"put_unsigned_odd_key", "PUT", "http", "127.0.0.1:9000", "data", "a dir/\xc3""\xbc""n\xc3""\xaf"" code+plus=eq&amp~(1).txt", true, "ap-southeast-2",
     {},
     {{"Content-Length", "11"}},
     "hello world", "UNSIGNED-PAYLOAD", "",
     "http://127.0.0.1:9000/data/a%20dir/%C3%BCn%C3%AF%20code%2Bplus%3Deq%26amp~%281%29.txt",
     "PUT\n/data/a%20dir/%C3%BCn%C3%AF%20code%2Bplus%3Deq%26amp~%281%29.txt\n\ncontent-length:11\nhost:127.0.0.1:9000\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20261213T160509Z\n\ncontent-length;host;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261213/ap-southeast-2/s3/aws4_request, SignedHeaders=content-length;host;x-amz-content-sha256;x-amz-date, Signature=26e240a2e4b3bc98f2fc3ab9cf30a10da914edcc0ac8a8cbb4004c7fc92a38bc"},
    {"multi_delete_hashed", "POST", "http", "minio.local:9000", "kiv-test", "", false, "us-east-1",
     {{"delete", ""}},
     {{"Content-Length", "71"}, {"Content-MD5", "uzU7Jg5216DNh9WrIpzkgA=="}},
     "<Delete><Quiet>true</Quiet><Object><Key>a&amp;b</Key></Object></Delete>", "f26f6abfa384338df89df95093592aaf42d78a3dbfd3e1d5b3586a23ecfc80cb", "token-1",
     "http://kiv-test.minio.local:9000/",
     "POST\n/\ndelete=\ncontent-length:71\ncontent-md5:uzU7Jg5216DNh9WrIpzkgA==\nhost:kiv-test.minio.local:9000\nx-amz-content-sha256:f26f6abfa384338df89df95093592aaf42d78a3dbfd3e1d5b3586a23ecfc80cb\nx-amz-date:20261213T160509Z\nx-amz-security-token:token-1\n\ncontent-length;content-md5;host;x-amz-content-sha256;x-amz-date;x-amz-security-token\nf26f6abfa384338df89df95093592aaf42d78a3dbfd3e1d5b3586a23ecfc80cb",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261213/us-east-1/s3/aws4_request, SignedHeaders=content-length;content-md5;host;x-amz-content-sha256;x-amz-date;x-amz-security-token, Signature=c7a70e8623b4d9dee176af01b78f301d76b60bbe6710aa4ab8291f12b4d181dd"},
    {"initiate_upload", "POST", "http", "127.0.0.1:9000", "ckpt", "step-100/model.pt", true, "us-east-1",
     {{"uploads", ""}},
     {},
     "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "",
     "http://127.0.0.1:9000/ckpt/step-100/model.pt",
     "POST\n/ckpt/step-100/model.pt\nuploads=\nhost:127.0.0.1:9000\nx-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-date:20261213T160509Z\n\nhost;x-amz-content-sha256;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261213/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=a4ac67e5911930f13bf8938425eac34413ce47c841f6809bed16221a0fa7372e"},
    {"upload_part", "PUT", "https", "s3.us-west-2.example.test", "ckpt", "step-100/model.pt", false, "us-west-2",
     {{"partNumber", "7"}, {"uploadId", "VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA--"}},
     {{"Content-Length", "5242880"}},
     "", "UNSIGNED-PAYLOAD", "",
     "https://ckpt.s3.us-west-2.example.test/step-100/model.pt",
     "PUT\n/step-100/model.pt\npartNumber=7&uploadId=VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA--\ncontent-length:5242880\nhost:ckpt.s3.us-west-2.example.test\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20261213T160509Z\n\ncontent-length;host;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261213/us-west-2/s3/aws4_request, SignedHeaders=content-length;host;x-amz-content-sha256;x-amz-date, Signature=bb72c803c9050f30bb71ceb58ebb6c45f4026dccf40f1586ab0543bc95d68b0e"},
    {"copy_blanks", "PUT", "http", "127.0.0.1:9000", "dst", "new/name", true, "us-east-1",
     {},
     {{"x-amz-copy-source", "/src/old%20name/a%2Bb"}, {"Content-Length", "0"}, {"x-amz-meta-note", "  two   words  "}},
     "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "",
     "http://127.0.0.1:9000/dst/new/name",
     "PUT\n/dst/new/name\n\ncontent-length:0\nhost:127.0.0.1:9000\nx-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-copy-source:/src/old%20name/a%2Bb\nx-amz-date:20261213T160509Z\nx-amz-meta-note:two words\n\ncontent-length;host;x-amz-content-sha256;x-amz-copy-source;x-amz-date;x-amz-meta-note\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261213/us-east-1/s3/aws4_request, SignedHeaders=content-length;host;x-amz-content-sha256;x-amz-copy-source;x-amz-date;x-amz-meta-note, Signature=1ea01ceb3c45d340fdd8c0f6b6a13c295fe55f63d4bcfbb7565108a193a31575"},
    {"delete_object", "DELETE", "http", "127.0.0.1:9000", "data", "gone", true, "us-east-1",
     {},
     {},
     "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "",
     "http://127.0.0.1:9000/data/gone",
     "DELETE\n/data/gone\n\nhost:127.0.0.1:9000\nx-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nx-amz-date:20261213T160509Z\n\nhost;x-amz-content-sha256;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261213/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=b70863df5f7a580f314117192d6cdaeb55d480f9a1c99ae3fd250821aaf95278"},
};
inline constexpr const char* S3_SIGN_KEY_ID = "AKIDEXAMPLE";
inline constexpr const char* S3_SIGN_SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
inline constexpr const char* S3_SIGN_STAMP = "20261213T160509Z";
