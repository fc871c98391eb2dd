"""What a store said of a refused request reaches the exception the user reads: the status,
the error document's Code, Message and RequestId, on the local store in both dialects and on
moto; hostile texts arrive cleaned and bounded."""

import json
import re

import pytest

import kiv_connector as kc
from object_stores import BUCKET, MotoServer, _boto

MISSING_BUCKET = 'no-such-bucket'


def dataset(store, **groups):
    return kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path, config_path=store.write_config(**groups))


def raised(call):
    with pytest.raises(RuntimeError) as e:
        call()
    return str(e.value)


def read_missing(ds, bucket, key):
    ds.open_ro(bucket, key, 10, 0).read()  # a size given: a GET, whose answer has the document


def list_missing(ds, bucket, _key):
    next(iter(ds.list(bucket, '')))


def write_missing(ds, bucket, key):
    with ds.open_wo(bucket, key) as w:
        w.write(b'x' * 100)


def delete_missing(ds, bucket, key):
    ds.delete(bucket, key)


# (what, call, bucket, the store's code); every text also carries the errno's own words
NOT_FOUND = [
    ('read', read_missing, BUCKET, 'NoSuchKey'),
    ('read', read_missing, MISSING_BUCKET, 'NoSuchBucket'),
    ('list', list_missing, MISSING_BUCKET, 'NoSuchBucket'),
    ('write', write_missing, MISSING_BUCKET, 'NoSuchBucket'),
    ('delete', delete_missing, MISSING_BUCKET, 'NoSuchBucket'),
]


def test_missing_bucket_and_key_are_named_by_the_store(object_store):
    ds = dataset(object_store)
    for what, call, bucket, code in NOT_FOUND:
        if bucket == MISSING_BUCKET and not object_store.s3:
            continue  # the service's buckets are host names: a missing one does not resolve
        text = raised(lambda: call(ds, bucket, 'err/missing'))
        # a close names no errno
        assert what == 'write' or 'errno=2(No such file or directory)' in text, (what, text)
        message = ', Message: [^,]+' if object_store.sends_error_messages else ''
        assert re.search(r'HTTP 404, Code: %s%s' % (code, message), text), (what, bucket, text)
    # loaded whole, its size unknown: the GET's document names the key
    text = raised(lambda: ds.open_ro(BUCKET, 'err/missing', 0, 2))
    assert 'HTTP 404, Code: NoSuchKey' in text, text
    # streamed, its size unknown: a HEAD, whose answer has no document; the status says it
    text = raised(lambda: ds.open_ro(BUCKET, 'err/missing', 0, 0).read())
    assert re.search(r'errno=2\(No such file or directory\), .*: HTTP 404(, RequestId: \S+)?$', text), text


def wrong_secret_config(store, tmp_path):
    doc = json.load(open(store.cred_path))
    doc['AccessKeySecret'] = 'not-the-secret'
    cred = tmp_path / 'wrong-cred.json'
    cred.write_text(json.dumps(doc))
    return str(cred)


def test_refused_signature_is_named_by_the_store(local_store, tmp_path):
    store = local_store
    store.client().put('err/obj', b'data')
    ds = kc.new_kiv_dataset(store.endpoint, cred_path=wrong_secret_config(store, tmp_path),
                            config_path=store.write_config())
    for what, call in [('read', lambda: ds.open_ro(BUCKET, 'err/obj', 4, 0).read()),
                       ('list', lambda: next(iter(ds.list(BUCKET, 'err/'))))]:
        text = raised(call)
        assert 'Operation not permitted' in text, (what, text)
        assert re.search(r'HTTP 403, Code: SignatureDoesNotMatch, Message: .+, RequestId: \S+', text), (what, text)


@pytest.fixture(scope='module')
def moto_with_auth(tmp_path_factory):
    """A moto server that checks credentials (its default takes any)."""
    pytest.importorskip('moto')
    server = MotoServer(tmp_path_factory.mktemp('moto-auth'), env={'INITIAL_NO_AUTH_ACTION_COUNT': '0'})
    try:
        yield server
    finally:
        server.stop()


def test_unknown_key_refused_by_moto_is_named(moto_with_auth, tmp_path):
    cred = tmp_path / 'cred.json'
    cred.write_text(json.dumps({'AccessKeyId': 'AKIAUNKNOWN', 'AccessKeySecret': 'secret'}))
    config = tmp_path / 'config.json'
    config.write_text(json.dumps({'endpointDialect': 's3', 'logLevel': 1, 'logPath': str(tmp_path) + '/',
                                  'auditPath': ''}))
    ds = kc.new_kiv_dataset(moto_with_auth.url, cred_path=str(cred), config_path=str(config))
    text = raised(lambda: ds.open_ro(BUCKET, 'k', 4, 0).read())
    assert 'Operation not permitted' in text
    assert re.search(r'HTTP 403, Code: InvalidAccessKeyId, Message: .+', text), text


def test_hostile_error_text_arrives_cleaned_and_bounded(local_store):
    store = local_store
    ds = dataset(store)
    store.client().put('err/hostile', b'0123456789')
    message = 'line one\r\nSet-Cookie: x\x1b[31m' + 'm' * 5000
    store.add_rule(op='GetObject', status=403, code='AccessDenied', message=message, count=10)
    text = raised(lambda: ds.open_ro(BUCKET, 'err/hostile', 10, 0).read())
    assert 'HTTP 403, Code: AccessDenied, Message: line one  Set-Cookie: x [31m' in text, text
    assert not any(ord(c) < 0x20 for c in text), repr(text)
    assert len(text) < 2000, len(text)


def test_kiv_torch_errors_carry_the_store_code(object_store):
    from kiv_torch import ObjectMapDataset, StoreInfo
    store = object_store
    info = StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())
    if store.s3:
        with pytest.raises(FileNotFoundError, match=r'HTTP 404, Code: NoSuchBucket') as e:
            ObjectMapDataset(info, 's3://%s/p/' % MISSING_BUCKET)
        assert e.value.filename == 's3://%s/p/' % MISSING_BUCKET
    missing = ObjectMapDataset(info, BUCKET, keys=['err/gone'])
    with pytest.raises(FileNotFoundError, match=r'HTTP 404') as e:
        missing[0]
    assert e.value.filename.endswith('%s/err/gone' % BUCKET)


def _page(key, truncated, token):
    return ('<ListBucketResult><Contents><Key>%s</Key><Size>3</Size></Contents><IsTruncated>%s</IsTruncated>'
            '<NextContinuationToken>%s</NextContinuationToken></ListBucketResult>' % (key, truncated, token))


@pytest.mark.parametrize('fast', [False, True])
def test_datasets_end_on_a_final_page_and_refuse_a_repeated_token(local_store, fast):
    """A page marked final ends the listing whatever token it carries; a token that came before fails the
    dataset, naming the listing and the token, instead of listing the same keys for ever."""
    from kiv_torch import ObjectMapDataset, StoreInfo
    store = local_store
    info = StoreInfo(store.endpoint, cred_path=store.cred_path,
                     config_path=store.write_config(datasetConfig={'enableFastList': fast}))
    scheme = 's3://' if store.s3 else 'kiv://'
    store.add_rule(op='ListObjectsV2', status=200, body=_page('rt/a', 'false', 'more'), count=1)
    assert list(ObjectMapDataset(info, '%s%s/rt/' % (scheme, BUCKET)).keys) == ['rt/a']
    store.clear_rules()
    store.add_rule(op='ListObjectsV2', status=200, body=_page('rt/a', 'true', 'again'), count=1000)
    with pytest.raises(OSError, match="the same next token was received twice.*kiv://%s/rt/.*'again'" % BUCKET):
        ObjectMapDataset(info, '%s%s/rt/' % (scheme, BUCKET))
    store.clear_rules()


def test_slow_down_is_retried_within_the_configured_time(local_store):
    store = local_store
    ds = dataset(store, datasetConfig={'retryMaxTimeMs': 500})
    store.client().put('err/slow', b'0123456789')
    code = 'SlowDown' if store.s3 else 'QpsLimitExceeded'
    store.add_rule(op='GetObject', status=503, code=code, count=40)
    text = raised(lambda: ds.open_ro(BUCKET, 'err/slow', 10, 0).read())
    assert 'HTTP 503, Code: %s' % code in text, text
    store.clear_rules()
