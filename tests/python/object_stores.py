"""pytest plugin: one object store, three ways of reaching it.

Fixture `object_store`, parametrized over the endpoints a test runs against:
  kiv         the local store in the service's dialect (virtual hosts, KIV4 signatures)
  s3-local    the local store in its S3 dialect (path style, AWS4 signatures)
  s3-moto     moto's S3 server (a third-party implementation), started on loopback once per
              session and reset before each test
Each gives a dataset factory and a boto3 client on the same store, so a test writes and reads
back through either side.
"""

import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

BUCKET = 'kiv-test'
MOTO_KEY, MOTO_SECRET = 'motoaccesskey', 'motosecretkey'
ENDPOINTS = ['kiv', 's3-local', 's3-moto']


def _boto(endpoint_url, key_id, secret):
    import boto3
    from botocore.config import Config
    return boto3.client('s3', endpoint_url=endpoint_url, region_name='us-east-1', aws_access_key_id=key_id,
                        aws_secret_access_key=secret,
                        config=Config(s3={'addressing_style': 'path'}, retries={'max_attempts': 1}))


class _Answer:
    def __init__(self, status, body=b''):
        self.status = status
        self.body = body


class BotoClient:
    """The few calls of the local store's test client that setting up a test needs
    (put, get, delete by key), made with boto3 so they work on any S3 endpoint."""

    def __init__(self, boto, bucket):
        self.boto = boto
        self.bucket = bucket

    def request(self, method, key='', body=b'', bucket=None):
        from botocore.exceptions import ClientError
        b = bucket or self.bucket
        try:
            if method == 'PUT':
                self.boto.put_object(Bucket=b, Key=key, Body=body)
                return _Answer(200)
            if method == 'GET':
                return _Answer(200, self.boto.get_object(Bucket=b, Key=key)['Body'].read())
            if method == 'DELETE':
                self.boto.delete_object(Bucket=b, Key=key)
                return _Answer(204)
        except ClientError as e:
            return _Answer(e.response['ResponseMetadata']['HTTPStatusCode'], b'')
        raise ValueError('%s is not one of the calls made through boto3 here' % method)

    def put(self, key, body, **kw):
        return self.request('PUT', key, body=body, **kw)

    def get(self, key, **kw):
        return self.request('GET', key, **kw)


class ObjectStore:
    """A store as one endpoint presents it to the module."""

    def __init__(self, name, endpoint, cred_path, base, boto, config=None, kivstore=None):
        self.name = name
        self.endpoint = endpoint
        self.cred_path = cred_path
        self.base = base
        self.boto = boto
        self.config = dict(config or {})
        self.kivstore = kivstore  # the local store's handle (fault rules, journal), or None
        self.bucket = BUCKET

    @property
    def s3(self):
        return self.name != 'kiv'

    def client(self):
        return BotoClient(self.boto, self.bucket)

    def write_config(self, name='config.json', **groups):
        doc = {'logLevel': 1, 'logPath': str(self.base / 'log') + '/', 'auditPath': ''}
        doc.update(self.config)
        doc.update(groups)
        path = self.base / name
        path.write_text(json.dumps(doc))
        return str(path)

    def dataset(self, **groups):
        import kiv_connector as kc
        return kc.new_kiv_dataset(self.endpoint, cred_path=self.cred_path, config_path=self.write_config(**groups))

    def put(self, key, data, bucket=None):
        self.boto.put_object(Bucket=bucket or self.bucket, Key=key, Body=data)

    def get(self, key, bucket=None):
        """The object's bytes, or None when there is no such object."""
        from botocore.exceptions import ClientError
        try:
            return self.boto.get_object(Bucket=bucket or self.bucket, Key=key)['Body'].read()
        except ClientError as e:
            if e.response['Error']['Code'] in ('NoSuchKey', '404'):
                return None
            raise

    def keys(self, prefix='', bucket=None):
        out = []
        for page in self.boto.get_paginator('list_objects_v2').paginate(Bucket=bucket or self.bucket, Prefix=prefix):
            out += [o['Key'] for o in page.get('Contents', [])]
        return out

    def uploads(self, bucket=None):
        return self.boto.list_multipart_uploads(Bucket=bucket or self.bucket).get('Uploads', [])


def _free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class MotoServer:
    def __init__(self, base, env=None):
        self.port = _free_port()
        self.url = 'http://127.0.0.1:%d' % self.port
        self._log = open(base / 'moto.log', 'ab')
        self.proc = subprocess.Popen([sys.executable, '-m', 'moto.server', '-H', '127.0.0.1', '-p', str(self.port)],
                                     stdout=self._log, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, **(env or {})))
        deadline = time.monotonic() + 60
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError('moto server exited with %d' % self.proc.returncode)
            try:
                with socket.create_connection(('127.0.0.1', self.port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError('moto server did not listen in 60 s')
                time.sleep(0.1)

    def reset(self):
        req = urllib.request.Request(self.url + '/moto-api/reset', method='POST')
        urllib.request.urlopen(req, timeout=30).read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


@pytest.fixture(scope='session')
def moto_server(tmp_path_factory):
    pytest.importorskip('moto')
    server = MotoServer(tmp_path_factory.mktemp('moto'))
    try:
        yield server
    finally:
        server.stop()


def _moto_store(request, tmp_path):
    server = request.getfixturevalue('moto_server')
    server.reset()
    boto = _boto(server.url, MOTO_KEY, MOTO_SECRET)
    boto.create_bucket(Bucket=BUCKET)
    (tmp_path / 'log').mkdir(exist_ok=True)
    cred = tmp_path / 'moto-cred.json'
    cred.write_text(json.dumps({'AccessKeyId': MOTO_KEY, 'AccessKeySecret': MOTO_SECRET}))
    return ObjectStore('s3-moto', server.url, str(cred), tmp_path, boto, {'endpointDialect': 's3'})


@pytest.fixture(params=ENDPOINTS)
def object_store(request, tmp_path):
    if request.param == 's3-moto':
        return _moto_store(request, tmp_path)
    store = request.getfixturevalue('kivstore_vhosts')
    boto = _boto('http://127.0.0.1:%d' % store.http_port, store.key_id, store.secret)
    if request.param == 'kiv':
        return ObjectStore('kiv', store.endpoint, store.cred_path, store.base, boto, kivstore=store)
    return ObjectStore('s3-local', 'http://127.0.0.1:%d' % store.http_port, store.cred_path, store.base, boto,
                       {'endpointDialect': 's3'}, kivstore=store)


class LocalS3View:
    """The local store as a client of its S3 dialect sees it: the endpoint by address (path
    style) and configurations that choose the dialect; everything else is the store's own
    (fault rules, journal, control calls, its service-dialect client for setting up)."""

    def __init__(self, store):
        self._store = store
        self.endpoint = 'http://127.0.0.1:%d' % store.http_port
        self.s3 = True

    def write_config(self, name='config.json', **groups):
        return self._store.write_config(name=name, endpointDialect='s3', **groups)

    def __getattr__(self, name):
        return getattr(self._store, name)


@pytest.fixture(params=['kiv', 's3-local'])
def local_store(request):
    """The local store in either dialect, for tests that arm its fault rules."""
    store = request.getfixturevalue('kivstore_vhosts')
    if request.param == 'kiv':
        store.s3 = False
        return store
    return LocalS3View(store)
