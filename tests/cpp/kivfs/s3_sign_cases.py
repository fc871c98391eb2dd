"""Writes s3_sign_cases.h: requests signed by botocore's S3 signer, for the C++ signer's test.

Run with a Python that has botocore: python3 s3_sign_cases.py > s3_sign_cases.h
Each case gives the target as the client addresses it (endpoint, bucket, key, style), the
query unencoded, the headers the request holds when it is signed, and botocore's answer.
"""

import datetime
import hashlib
import sys
from unittest import mock
from urllib.parse import quote

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

STAMP = datetime.datetime(2026, 12, 13, 16, 5, 9)
KEY_ID, SECRET = 'AKIDEXAMPLE', 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY'

# name, method, scheme, endpoint, bucket, key ('' = bucket), path_style, region, query, headers, body, sign_body, token
CASES = [
    ('get_path_style', 'GET', 'http', '127.0.0.1:9000', 'data', 'train/000001.jpg', True, 'us-east-1', [],
     [('If-Match', '"9b2cf535f27731c974343645a3985328"')], b'', True, ''),
    ('head_virtual_token', 'HEAD', 'https', 's3.eu-west-3.example.test', 'my-bucket', 'dir/obj.bin', False,
     'eu-west-3', [], [], b'', True, 'FQoGZXIvYXdzEJr//////////wEaDAN+token/with=signs'),
    ('list_v2_query', 'GET', 'http', 'localhost:4566', 'kiv-test', '', True, 'us-east-1',
     [('list-type', '2'), ('prefix', 'a b/ü&=+'), ('max-keys', '1000'), ('delimiter', '/'),
      ('continuation-token', '1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM='), ('start-after', 'x~y*z')],
     [], b'', True, ''),
    ('put_unsigned_odd_key', 'PUT', 'http', '127.0.0.1:9000', 'data', 'a dir/ünï code+plus=eq&amp~(1).txt', True,
     'ap-southeast-2', [], [('Content-Length', '11')], b'hello world', False, ''),
    ('multi_delete_hashed', 'POST', 'http', 'minio.local:9000', 'kiv-test', '', False, 'us-east-1',
     [('delete', '')], [('Content-Length', '0'), ('Content-MD5', 'placeholder')],
     b'<Delete><Quiet>true</Quiet><Object><Key>a&amp;b</Key></Object></Delete>', True, 'token-1'),
    ('initiate_upload', 'POST', 'http', '127.0.0.1:9000', 'ckpt', 'step-100/model.pt', True, 'us-east-1',
     [('uploads', '')], [], b'', True, ''),
    ('upload_part', 'PUT', 'https', 's3.us-west-2.example.test', 'ckpt', 'step-100/model.pt', False, 'us-west-2',
     [('partNumber', '7'), ('uploadId', 'VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA--')],
     [('Content-Length', '5242880')], b'', False, ''),
    ('copy_blanks', 'PUT', 'http', '127.0.0.1:9000', 'dst', 'new/name', True, 'us-east-1', [],
     [('x-amz-copy-source', '/src/old%20name/a%2Bb'), ('Content-Length', '0'), ('x-amz-meta-note', '  two   words  ')],
     b'', True, ''),
    ('delete_object', 'DELETE', 'http', '127.0.0.1:9000', 'data', 'gone', True, 'us-east-1', [], [], b'', True, ''),
    # "/" and keys that begin with it are objects: boto3 sends PUT /bucket//
    ('put_slash_key_path', 'PUT', 'http', '127.0.0.1:9000', 'data', '/', True, 'us-east-1', [],
     [('Content-Length', '0')], b'', True, ''),
    ('delete_slash_key_virtual', 'DELETE', 'http', 'localhost:4566', 'data', '/', False, 'us-east-1', [], [], b'',
     True, ''),
    ('get_leading_slash_key_path', 'GET', 'http', '127.0.0.1:9000', 'data', '/a//b', True, 'us-east-1', [], [],
     b'', True, ''),
    ('head_leading_slash_key_virtual', 'HEAD', 'https', 's3.eu-west-3.example.test', 'data', '/a', False,
     'eu-west-3', [], [], b'', True, ''),
]


def esc(text, slash):
    return quote(text.encode('utf-8'), safe='-_.~' + ('' if slash else '/'))


def url_of(scheme, endpoint, bucket, key, path_style):
    path = '/' + esc(key, False) if key else ''
    if path_style:
        return '%s://%s/%s%s' % (scheme, endpoint, bucket, path), '/' + bucket + path
    return '%s://%s.%s%s' % (scheme, bucket, endpoint, path or '/'), path or '/'


def cstr(s):
    out = '"'
    for ch in s.encode('utf-8'):
        c = chr(ch)
        if c in '"\\':
            out += '\\' + c
        elif c == '\n':
            out += '\\n'
        elif 32 <= ch < 127:
            out += c
        else:
            out += '\\x%02x""' % ch
    return out + '"'


def main():
    import base64
    out = ['// Made by s3_sign_cases.py from botocore\'s S3 signer; do not edit.', '#pragma once', '',
           '#include <initializer_list>', '#include <utility>', '',
           'struct S3SignCase {',
           '    const char *name, *method, *scheme, *endpoint, *bucket, *key;',
           '    bool path_style;',
           '    const char *region;',
           '    std::initializer_list<std::pair<const char*, const char*>> query, headers;',
           '    const char *body, *payload, *token, *url, *canonical, *authorization;',
           '};', '', 'inline const S3SignCase S3_SIGN_CASES[] = {']
    for (name, method, scheme, endpoint, bucket, key, path_style, region, query, headers, body, sign_body,
         token) in CASES:
        headers = [(n, base64.b64encode(hashlib.md5(body).digest()).decode() if v == 'placeholder' else
                    (str(len(body)) if n == 'Content-Length' and v == '0' and body else v)) for n, v in headers]
        url, _ = url_of(scheme, endpoint, bucket, key, path_style)
        qs = '&'.join('%s=%s' % (esc(k, True), esc(v, True)) for k, v in query)
        full = url + ('?' + qs if qs else '')
        host = endpoint if path_style else bucket + '.' + endpoint
        req = AWSRequest(method=method, url=full, headers=dict([('Host', host)] + headers), data=body)
        req.context['client_config'] = Config(s3={'payload_signing_enabled': sign_body})
        signer = botocore.auth.S3SigV4Auth(Credentials(KEY_ID, SECRET, token or None), 's3', region)
        with mock.patch.object(botocore.auth, 'get_current_datetime', return_value=STAMP):
            signer.add_auth(req)
        authorization = req.headers['Authorization']
        del req.headers['Authorization']
        canonical = signer.canonical_request(req)
        payload = req.headers['X-Amz-Content-SHA256']
        out.append('    {%s, %s, %s, %s, %s, %s, %s, %s,' % (
            cstr(name), cstr(method), cstr(scheme), cstr(endpoint), cstr(bucket), cstr(key),
            'true' if path_style else 'false', cstr(region)))
        out.append('     {%s},' % ', '.join('{%s, %s}' % (cstr(k), cstr(v)) for k, v in query))
        out.append('     {%s},' % ', '.join('{%s, %s}' % (cstr(k), cstr(v)) for k, v in headers))
        out.append('     %s, %s, %s,' % (cstr(body.decode()), cstr(payload), cstr(token)))
        out.append('     %s,' % cstr(url))
        out.append('     %s,' % cstr(canonical))
        out.append('     %s},' % cstr(authorization))
    out.append('};')
    out.append('inline constexpr const char* S3_SIGN_KEY_ID = %s;' % cstr(KEY_ID))
    out.append('inline constexpr const char* S3_SIGN_SECRET = %s;' % cstr(SECRET))
    out.append('inline constexpr const char* S3_SIGN_STAMP = %s;' % cstr(STAMP.strftime('%Y%m%dT%H%M%SZ')))
    sys.stdout.write('\n'.join(out) + '\n')


main()
