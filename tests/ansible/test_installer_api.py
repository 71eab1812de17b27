"""The collection's decisions (changed, failed, unreachable, check mode, time limits) against a
stand-in daemon, and its HTTP client against a small loopback server.
   /usr/bin/python3 -m unittest discover -s tests/ansible -t tests/ansible"""

import http.server
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'collections'))

from ansible_collections.installer.server.plugins.module_utils import installer_api as api  # noqa: E402

RUN_ID = '0000018d2f3a9b10'


def record(state, exit_code=None, lines=3, **extra):
    r = dict(id=RUN_ID, kind='background', action='start', state=state, exit_code=exit_code,
             signal=None, reason=None, duration_ms=None if state == 'running' else 3042,
             started_at='2026-12-15T10:00:00.000Z',
             ended_at=None if state == 'running' else '2026-12-15T10:00:03.042Z',
             lines=lines, output_kept=True)
    r.update(extra)
    return r


class FakeDaemon:
    """Answers as a daemon would, from a script of replies; records what was asked."""

    url = 'http://daemon.test:38881'
    timeout = 30

    def __init__(self, reply=None, records=(), tail=('a', 'b', 'c'), cancel=(202, None),
                 unreachable_at=None):
        self.reply = reply or api.Reply(200, 100000, ['ok'], RUN_ID, b'{}')
        self.records = list(records) or [record('succeeded', 0)]
        self.tail = list(tail)
        self.cancel_answer = cancel
        self.unreachable_at = unreachable_at or {}
        self.calls = []

    def _maybe_unreachable(self, what):
        n = sum(1 for c in self.calls if c[0] == what)
        if n in self.unreachable_at.get(what, ()):
            raise api.Unreachable('connection refused')

    def post_action(self, action, values, timeout=None):
        self.calls.append(('post', action))
        self._maybe_unreachable('post')
        return self.reply

    def record(self, run_id):
        self.calls.append(('record', run_id))
        self._maybe_unreachable('record')
        return self.records.pop(0) if len(self.records) > 1 else self.records[0]

    def runs(self, action=None, limit=None, before=None):
        self.calls.append(('runs', limit))
        self._maybe_unreachable('runs')
        return []

    def cancel(self, run_id):
        self.calls.append(('cancel', run_id))
        if self.cancel_answer[0] == 202:
            self.records = [record('cancelled', signal='terminated', reason='cancelled by 127.0.0.1')]
        elif self.cancel_answer[0] == 409:
            self.records = [record('succeeded', 0)]
        return self.cancel_answer

    def output_tail(self, run_id, total, count):
        self.calls.append(('tail', total, count))
        return self.tail[-count:]


class Clock:
    """Time that moves only when slept, so that time limits are tested without waiting."""

    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


def run(daemon, check_mode=False, **params):
    p = dict(action='start', follow=True, timeout=60, cancel_on_timeout=False, output_lines=20)
    p.update(params)
    clock = Clock()
    return api.run_action(daemon, p, check_mode, clock=clock, sleep=clock.sleep)


class ChangedTest(unittest.TestCase):

    def test_only_actions_that_change_the_host_report_changed_and_only_when_they_succeeded(self):
        changing = {'start', 'downloadImage', 'downloadLatestImage', 'install', 'update', 'stop'}
        values = dict(install=dict(addr='a.example'), update=dict(service='web', version='1'),
                      checkImage=dict(service='web', version='1'))
        for action in api.ACTIONS:
            with self.subTest(action=action):
                reply = api.Reply(200, 100000, ['x'], None if action == 'asyncOutput' else RUN_ID, b'{}')
                ok = run(FakeDaemon(reply=reply), action=action, **values.get(action, {}))
                self.assertNotIn('failed', ok)
                self.assertEqual(ok['changed'], action in changing)
                failed = run(FakeDaemon(reply=reply, records=[record('failed', 1)]), action=action,
                             **values.get(action, {}))
                if action != 'asyncOutput':
                    self.assertTrue(failed['failed'])
                    self.assertFalse(failed['changed'])


class ValuesTest(unittest.TestCase):

    def test_values_that_do_not_fit_the_action_run_nothing(self):
        cases = [
            ('update', dict(service='web'), 'action update needs version'),
            ('install', dict(), 'action install needs addr'),
            ('status', dict(service='web'), 'action status does not take service (it takes no values)'),
            ('log', dict(addr='x'), 'action log does not take addr (it takes logservice, logcount)'),
            ('downloadImage', dict(version='1.2'), 'takes a version only together with a service'),
        ]
        for action, values, message in cases:
            with self.subTest(action=action, values=values):
                daemon = FakeDaemon()
                result = run(daemon, action=action, **values)
                self.assertTrue(result['failed'])
                self.assertIn(message, result['msg'])
                self.assertEqual(daemon.calls, [])
        self.assertIsNone(api.check_values('log', dict(logservice='web', logcount='5')))
        self.assertIsNone(api.check_values('downloadImage', dict(service='web', version='1.2')))


class OutcomeTest(unittest.TestCase):

    def test_a_failed_run_fails_with_its_exit_code_and_last_lines(self):
        daemon = FakeDaemon(records=[record('running'), record('running'), record('failed', 3, lines=40)],
                            tail=['starting db 1.0.0', 'db did not come up'])
        result = run(daemon, output_lines=5)
        self.assertTrue(result['failed'])
        self.assertNotIn('unreachable', result)
        self.assertEqual((result['run_id'], result['state'], result['exit_code']), (RUN_ID, 'failed', 3))
        self.assertEqual(result['msg'], 'start run %s failed with exit code 3; last output lines: '
                         'starting db 1.0.0 | db did not come up' % RUN_ID)
        self.assertIn(('tail', 40, 5), daemon.calls)
        self.assertEqual(result['record']['lines'], 40)

    def test_a_succeeded_run_says_its_run_id_and_exit_code(self):
        result = run(FakeDaemon(records=[record('running'), record('succeeded', 0)]))
        self.assertEqual(result['msg'], 'start run %s succeeded with exit code 0' % RUN_ID)
        self.assertEqual((result['state'], result['exit_code'], result['reply_code']), ('succeeded', 0, 100000))
        self.assertTrue(result['changed'])

    def test_refusals_say_what_was_refused_and_are_not_unreachable(self):
        cases = [
            (api.Reply(200, 100001, ['A background command is already running'], None, b'{}'),
             'refused start (reply code 100001): a background run is already going'),
            (api.Reply(403, 999999, ['Token verification failed'], None, b'{}'),
             'refused the token (reply code 999999)'),
            (api.Reply(200, None, [], None, b''), 'does not know the action start'),
            (api.Reply(502, None, [], None, b'bad gateway'), 'HTTP status 502: bad gateway'),
        ]
        for reply, message in cases:
            with self.subTest(code=reply.code, status=reply.status):
                daemon = FakeDaemon(reply=reply)
                result = run(daemon)
                self.assertTrue(result['failed'])
                self.assertNotIn('unreachable', result)
                self.assertIn(message, result['msg'])
                self.assertEqual([c[0] for c in daemon.calls], ['post'])

    def test_a_refused_start_reports_the_run_that_refused_it(self):
        reply = api.Reply(200, 100004, ['The service startup image is missing'], RUN_ID, b'{}')
        result = run(FakeDaemon(reply=reply, records=[record('failed', 2)], tail=['missing web']))
        self.assertTrue(result['failed'])
        self.assertEqual(result['msg'], 'start run %s failed with exit code 2; last output lines: '
                         'missing web (reply code 100004)' % RUN_ID)

    def test_a_daemon_that_cannot_be_reached_is_unreachable_not_failed_by_its_run(self):
        result = run(FakeDaemon(unreachable_at=dict(post=[1])))
        self.assertTrue(result['unreachable'])
        self.assertEqual(result['msg'], 'cannot reach the daemon at http://daemon.test:38881: connection refused')
        self.assertFalse(result['changed'])

    def test_a_daemon_lost_while_following_is_unreachable_only_after_several_polls(self):
        flaky = FakeDaemon(records=[record('running'), record('succeeded', 0)],
                           unreachable_at=dict(record=[1, 2]))
        self.assertNotIn('failed', run(flaky))
        gone = FakeDaemon(records=[record('running')], unreachable_at=dict(record=list(range(1, 99))))
        result = run(gone)
        self.assertTrue(result['unreachable'])
        self.assertIn('lost while run %s was followed' % RUN_ID, result['msg'])
        self.assertEqual(result['run_id'], RUN_ID)

    def test_not_following_reports_the_run_running(self):
        result = run(FakeDaemon(records=[record('running')]), follow=False)
        self.assertNotIn('failed', result)
        self.assertEqual(result['state'], 'running')
        self.assertEqual(result['msg'], 'start run %s started; not followed' % RUN_ID)


class TimeoutTest(unittest.TestCase):

    def test_giving_up_leaves_the_run_going_unless_told_to_cancel_it(self):
        daemon = FakeDaemon(records=[record('running')])
        result = run(daemon, timeout=10)
        self.assertTrue(result['failed'])
        self.assertEqual(result['msg'], 'start run %s did not end within 10 s; it goes on on the '
                         'host (cancel_on_timeout: true cancels it)' % RUN_ID)
        self.assertNotIn('cancel', [c[0] for c in daemon.calls])

        daemon = FakeDaemon(records=[record('running')])
        result = run(daemon, timeout=10, cancel_on_timeout=True)
        self.assertIn(('cancel', RUN_ID), daemon.calls)
        self.assertEqual(result['state'], 'cancelled')
        self.assertTrue(result['failed'])
        self.assertIn('did not end within 10 s; cancelled it: start run %s cancelled by signal '
                      'terminated (cancelled by 127.0.0.1)' % RUN_ID, result['msg'])

    def test_a_run_that_ended_just_before_its_cancel_counts_as_it_ended(self):
        daemon = FakeDaemon(records=[record('running')], cancel=(409, 'the run has ended'))
        result = run(daemon, timeout=1, cancel_on_timeout=True)
        self.assertNotIn('failed', result)
        self.assertEqual(result['state'], 'succeeded')


class CheckModeTest(unittest.TestCase):

    def test_check_mode_runs_nothing_and_says_what_would_run(self):
        daemon = FakeDaemon()
        result = run(daemon, check_mode=True, action='update', service='web', version='1.2')
        self.assertEqual([c[0] for c in daemon.calls], ['runs'])
        self.assertTrue(result['changed'])
        self.assertEqual(result['msg'], 'would run update service=web version=1.2 on http://daemon.test:38881')
        self.assertFalse(run(FakeDaemon(), check_mode=True, action='status')['changed'])
        self.assertTrue(run(FakeDaemon(unreachable_at=dict(runs=[1])), check_mode=True)['unreachable'])


class TransportCauseTest(unittest.TestCase):

    def test_causes_in_a_few_words(self):
        verify = ssl.SSLCertVerificationError(1, 'certificate verify failed')
        verify.verify_message = 'self-signed certificate'
        cases = [
            (urllib.error.URLError(ConnectionRefusedError(111, 'Connection refused')), 'connection refused'),
            (urllib.error.URLError(socket.timeout('timed out')), 'no answer within 7 s'),
            (socket.timeout('timed out'), 'no answer within 7 s'),
            (urllib.error.URLError(verify), 'its certificate is not trusted: self-signed certificate'),
            (urllib.error.URLError(OSError(113, 'No route to host')), 'no route to host'),
        ]
        for exc, cause in cases:
            with self.subTest(exc=repr(exc)):
                self.assertEqual(api.transport_cause(exc, 7), cause)


class FakeServer:
    """A loopback HTTP(S) server whose answers the test sets; it records the requests."""

    def __init__(self, context=None):
        self.requests = []
        self.answers = {}
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get('Content-Length') or 0)
                body = self.rfile.read(length).decode() if length else ''
                owner.requests.append((self.command, self.path, self.headers, body))
                status, headers, payload = owner.answers.get(self.path, (404, {}, b'{"error":"no"}'))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header('Content-Length', str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = answer

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        if context:
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.port = self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ClientTest(unittest.TestCase):

    def setUp(self):
        self.server = FakeServer()
        self.addCleanup(self.server.close)
        self.daemon = api.Daemon('http://127.0.0.1:%d/' % self.server.port, 'sekret', timeout=5)

    def test_an_action_goes_as_a_form_with_the_token_and_its_reply_is_read(self):
        self.server.answers['/installer'] = (200, {'X-Run-Id': RUN_ID},
                                             b'{"code":100000,"message":["The background \\u003cprocess\\u003e"]}\n')
        reply = self.daemon.post_action('downloadImage', dict(service='web', version='', addr=None))
        self.assertEqual((reply.status, reply.code, reply.message, reply.run_id),
                         (200, 100000, ['The background <process>'], RUN_ID))
        method, path, headers, body = self.server.requests[0]
        self.assertEqual((method, path), ('POST', '/installer'))
        self.assertEqual(body, 'token=sekret&action=downloadImage&service=web')
        self.assertEqual(headers['Content-Type'], 'application/x-www-form-urlencoded')

    def test_a_refused_token_is_read_from_the_403_reply(self):
        self.server.answers['/installer'] = (403, {}, b'{"code":999999,"message":["Token verification failed"]}\n')
        result = api.run_action(self.daemon, dict(action='status', output_lines=20, timeout=60))
        self.assertTrue(result['failed'])
        self.assertIn('refused the token', result['msg'])

    def test_the_output_tail_asks_only_for_the_last_lines_and_stops_after_them(self):
        events = ''.join('id: %d\ndata: line %d\n\n' % (i, i) for i in (37, 38, 39))
        self.server.answers['/runs/%s/output' % RUN_ID] = (
            200, {'Content-Type': 'text/event-stream'}, (': heartbeat\n\n' + events).encode())
        self.assertEqual(self.daemon.output_tail(RUN_ID, 40, 3), ['line 37', 'line 38', 'line 39'])
        self.assertEqual(self.server.requests[0][2]['Last-Event-ID'], '36')
        self.assertEqual(self.server.requests[0][2]['Authorization'], 'Bearer sekret')

        self.server.answers['/runs/%s/output' % RUN_ID] = (
            200, {}, b'id: 0\ndata: only\n\nevent: end\ndata: {"state":"failed"}\n\n')
        self.assertEqual(self.daemon.output_tail(RUN_ID, 1, 3), ['only'])
        self.assertNotIn('Last-Event-ID', self.server.requests[1][2])

    def test_a_port_nobody_listens_on_is_unreachable(self):
        s = socket.socket()
        s.bind(('127.0.0.1', 0))
        port = s.getsockname()[1]
        s.close()  # bound, never listened on: connections are refused
        with self.assertRaisesRegex(api.Unreachable, '^connection refused$'):
            api.Daemon('http://127.0.0.1:%d' % port, 't').runs(limit=1)


@unittest.skipUnless(subprocess.run(['sh', '-c', 'command -v openssl'], capture_output=True).returncode == 0,
                     'openssl missing')
class TlsTest(unittest.TestCase):

    def test_an_untrusted_certificate_is_unreachable_and_ca_path_trusts_it(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        cert, key = os.path.join(folder.name, 'cert.pem'), os.path.join(folder.name, 'key.pem')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
                        '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
                        '-keyout', key, '-out', cert], check=True, capture_output=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = FakeServer(context)
        self.addCleanup(server.close)
        server.answers['/runs?limit=1'] = (200, {}, b'{"runs":[]}')
        url = 'https://127.0.0.1:%d' % server.port
        with self.assertRaisesRegex(api.Unreachable, '^its certificate is not trusted: '):
            api.Daemon(url, 't', timeout=5).runs(limit=1)
        self.assertEqual(api.Daemon(url, 't', ca_path=cert, timeout=5).runs(limit=1), [])


if __name__ == '__main__':
    unittest.main()
