# -*- coding: utf-8 -*-
# Copyright: 2026 installer-server developers
# MIT License (see LICENSE in the collection or https://opensource.org/licenses/MIT)

"""The HTTP client of an installer-server daemon and the decisions the modules share."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import collections
import json
import socket
import ssl
import time

from ansible.module_utils.common.text.converters import to_native, to_text
from ansible.module_utils.six.moves import http_client
from ansible.module_utils.six.moves.urllib.error import HTTPError, URLError
from ansible.module_utils.six.moves.urllib.parse import quote, urlencode
from ansible.module_utils.urls import ConnectionError as UrlsConnectionError
from ansible.module_utils.urls import open_url

CODE_SUCCESS = 100000
CODE_BUSY = 100001
CODE_WRONG_TOKEN = 999999

# The values each action of /installer takes: (required, optional).
ACTION_VALUES = {
    'start': ((), ('community', 'doc')),
    'downloadImage': ((), ('service', 'version')),
    'downloadLatestImage': ((), ('service', 'version')),
    'install': (('addr',), ()),
    'check': ((), ()),
    'checkStartImage': ((), ()),
    'checkHealth': ((), ()),
    'update': (('service', 'version'), ()),
    'listImage': ((), ('service',)),
    'checkServerLatest': ((), ('service',)),
    'checkImage': (('service', 'version'), ()),
    'status': ((), ()),
    'stop': ((), ()),
    'log': ((), ('logservice', 'logcount')),
    'consoleLog': ((), ()),
    'serverInfo': ((), ()),
    'asyncOutput': ((), ()),
}
ACTIONS = tuple(sorted(ACTION_VALUES))
VALUE_NAMES = ('service', 'version', 'addr', 'community', 'doc', 'logservice', 'logcount')
BACKGROUND_ACTIONS = frozenset(('start', 'downloadImage', 'downloadLatestImage'))
CHANGING_ACTIONS = BACKGROUND_ACTIONS | frozenset(('install', 'update', 'stop'))

USER_AGENT = 'installer.server-ansible-collection'
# A daemon that stops answering while a run is followed may be restarting (its runs go on):
# so many polls in a row must fail before the host counts as unreachable.
FOLLOW_FAILURES = 5
FIRST_POLL = 0.25
LONGEST_POLL = 2.0
# How long a cancelled run may take to end: the daemon's kill grace (10 s by default) and more.
CANCEL_WAIT = 60
# A record is at most 64 KiB and a list at most 1000 of them.
MAX_SSE_LINE = 1024 * 1024


class Unreachable(Exception):
    """The daemon could not be reached, or its certificate was not trusted."""


class ApiError(Exception):
    """The daemon answered a runs request with an error."""

    def __init__(self, status, text):
        super(ApiError, self).__init__('HTTP status %s: %s' % (status, text))
        self.status = status
        self.text = text


Reply = collections.namedtuple('Reply', 'status code message run_id body')


def changes_host(action):
    """Whether an action changes the host (its run, not its reply, is what changes it)."""
    return action in CHANGING_ACTIONS


def check_values(action, values):
    """The fault of the values given for an action, or None when they fit."""
    if action not in ACTION_VALUES:
        return 'unknown action %s' % action
    required, optional = ACTION_VALUES[action]
    given = [name for name in VALUE_NAMES if values.get(name) not in (None, '')]
    extra = [name for name in given if name not in required and name not in optional]
    if extra:
        takes = ', '.join(required + optional) or 'no values'
        return 'action %s does not take %s (it takes %s)' % (action, ', '.join(extra), takes)
    missing = [name for name in required if name not in given]
    if missing:
        return 'action %s needs %s' % (action, ' and '.join(missing))
    if action.startswith('download') and 'version' in given and 'service' not in given:
        # The daemon would drop the version silently and pull every service's latest.
        return 'action %s takes a version only together with a service' % action
    return None


def transport_cause(exc, timeout):
    """The cause of a failed connection, in a few words."""
    reason = getattr(exc, 'reason', exc)
    if isinstance(reason, ssl.SSLCertVerificationError):
        return 'its certificate is not trusted: %s' % (reason.verify_message or reason.reason)
    if isinstance(reason, ssl.SSLError):
        return 'TLS failed: %s (does it serve plain HTTP?)' % (reason.reason or reason)
    if isinstance(reason, socket.timeout):
        return 'no answer within %s s' % timeout
    if isinstance(reason, ConnectionRefusedError):
        return 'connection refused'
    if isinstance(reason, socket.gaierror):
        return 'its name cannot be resolved: %s' % reason.strerror
    if isinstance(reason, http_client.HTTPException) or isinstance(reason, ConnectionResetError):
        return 'the connection closed without a reply (does it serve HTTPS?)'
    if isinstance(reason, OSError) and reason.strerror:
        return reason.strerror[:1].lower() + reason.strerror[1:]
    text = to_text(reason)
    if 'CERTIFICATE_VERIFY_FAILED' in text:
        return 'its certificate is not trusted: %s' % text
    return text


def base_url(params):
    """The daemon's address from url, or from host, port and https."""
    if params.get('url'):
        return params['url'].rstrip('/')
    host = params['host']
    if ':' in host and not host.startswith('['):
        host = '[%s]' % host
    return '%s://%s:%d' % ('https' if params.get('https') else 'http', host, params.get('port') or 38881)


class Daemon(object):
    """One daemon's HTTP API, with Ansible's own open_url."""

    def __init__(self, url, token, validate_certs=True, ca_path=None, client_cert=None,
                 client_key=None, timeout=30):
        self.url = url.rstrip('/')
        self._token = token
        self._tls = dict(validate_certs=validate_certs, ca_path=ca_path, client_cert=client_cert,
                         client_key=client_key)
        self.timeout = timeout

    def _open(self, method, path, form=None, headers=None, timeout=None):
        all_headers = {'Authorization': 'Bearer %s' % self._token}
        all_headers.update(headers or {})
        data = None
        if form is not None:
            data = urlencode(form)
            all_headers['Content-Type'] = 'application/x-www-form-urlencoded'
        try:
            return open_url(self.url + path, data=data, headers=all_headers, method=method,
                            timeout=timeout or self.timeout, follow_redirects='none', use_netrc=False,
                            http_agent=USER_AGENT, **self._tls)
        except HTTPError as e:
            return e
        except (URLError, UrlsConnectionError, http_client.HTTPException, OSError) as e:
            raise Unreachable(transport_cause(e, timeout or self.timeout))

    def request(self, method, path, form=None, headers=None, timeout=None):
        """(status, headers, body bytes); Unreachable when no reply came."""
        resp = self._open(method, path, form, headers, timeout)
        try:
            return resp.getcode(), resp.headers, resp.read()
        except (http_client.HTTPException, OSError) as e:
            raise Unreachable(transport_cause(e, timeout or self.timeout))
        finally:
            resp.close()

    def _json(self, method, path, form=None):
        status, _headers, body = self.request(method, path, form)
        try:
            document = json.loads(to_text(body, errors='surrogate_or_replace'))
        except ValueError:
            document = None
        if status // 100 != 2:
            error = document.get('error') if isinstance(document, dict) else None
            raise ApiError(status, error or to_text(body[:200], errors='surrogate_or_replace'))
        if not isinstance(document, dict):
            raise ApiError(status, 'the reply is not a JSON object')
        return document

    def post_action(self, action, values, timeout=None):
        form = [('token', self._token), ('action', action)]
        form += [(name, to_text(values[name])) for name in VALUE_NAMES
                 if values.get(name) not in (None, '')]
        status, headers, body = self.request('POST', '/installer', form=form, timeout=timeout)
        code, message = None, []
        try:
            document = json.loads(to_text(body, errors='surrogate_or_replace'))
            if isinstance(document, dict):
                code = document.get('code')
                message = [to_text(line) for line in document.get('message') or []]
        except ValueError:
            pass
        return Reply(status, code, message, headers.get('X-Run-Id'), body)

    def record(self, run_id):
        return self._json('GET', '/runs/%s' % quote(run_id, safe=''))

    def runs(self, action=None, limit=None, before=None):
        query = [(k, v) for k, v in (('action', action), ('limit', limit), ('before', before))
                 if v not in (None, '')]
        path = '/runs' + ('?' + urlencode(query) if query else '')
        return self._json('GET', path).get('runs', [])

    def cancel(self, run_id):
        """(status, record or error text) of POST /runs/ID/cancel."""
        try:
            return 202, self._json('POST', '/runs/%s/cancel' % quote(run_id, safe=''), form=[])
        except ApiError as e:
            return e.status, e.text

    def output_tail(self, run_id, total, count):
        """The last count lines of a run's output of total lines, from its event stream, which
        resumes after a line: only those lines cross the network, however large the output."""
        if count <= 0 or total == 0:
            return []
        headers = {'Accept': 'text/event-stream'}
        if total is not None and total > count:
            headers['Last-Event-ID'] = str(total - count - 1)
        resp = self._open('GET', '/runs/%s/output' % quote(run_id, safe=''), headers=headers)
        tail = collections.deque(maxlen=count)
        try:
            if resp.getcode() != 200:
                return []
            event = {}
            # Each event takes two lines and a blank one; heartbeats come every 15 s at most.
            for _line in range((count + 2) * 3 + 40):
                raw = resp.readline(MAX_SSE_LINE)
                if not raw:
                    break
                line = to_text(raw, errors='surrogate_or_replace').rstrip('\n')
                if line.endswith('\r'):
                    line = line[:-1]
                if line:
                    if not line.startswith(':'):
                        field, _sep, value = line.partition(':')
                        event[field] = value[1:] if value.startswith(' ') else value
                    continue
                if event.get('event') == 'end':
                    break
                if 'data' in event:
                    tail.append(event['data'])
                if total is not None and event.get('id') == str(total - 1):
                    break
                event = {}
        except (http_client.HTTPException, OSError) as e:
            raise Unreachable(transport_cause(e, self.timeout))
        finally:
            resp.close()
        return list(tail)


def empty_result(action, url):
    return dict(changed=False, action=action, url=url, run_id=None, state=None, exit_code=None,
                signal=None, duration_ms=None, started_at=None, ended_at=None, reply_code=None,
                reply_message=[], output_tail=[], record=None)


def fill_record(result, record):
    result['record'] = record
    for key in ('state', 'exit_code', 'signal', 'duration_ms', 'started_at', 'ended_at'):
        result[key] = record.get(key)
    result['run_id'] = record.get('id', result['run_id'])


def run_summary(action, result):
    """'start run ID failed with exit code 3; last output lines: a | b'."""
    text = '%s run %s %s' % (action, result['run_id'], result['state'])
    record = result['record'] or {}
    if result['exit_code'] is not None:
        text += ' with exit code %s' % result['exit_code']
    elif result['signal']:
        text += ' by signal %s' % result['signal']
    if record.get('reason'):
        text += ' (%s)' % record['reason']
    if result['output_tail'] and result['state'] != 'succeeded':
        text += '; last output lines: %s' % ' | '.join(result['output_tail'])
    return text


def follow(daemon, run_id, timeout, clock, sleep):
    """The run's record once it has ended, or (record, True) when timeout came first."""
    deadline = clock() + timeout
    interval = FIRST_POLL
    failures = 0
    record = None
    for _poll in range(int(timeout / FIRST_POLL) + FOLLOW_FAILURES + 2):
        try:
            record = daemon.record(run_id)
            failures = 0
        except Unreachable as e:
            failures += 1
            if failures >= FOLLOW_FAILURES:
                raise Unreachable('lost while run %s was followed: %s' % (run_id, e))
        if record is not None and record.get('state') != 'running':
            return record, False
        now = clock()
        if now >= deadline:
            break
        sleep(min(interval, deadline - now))
        interval = min(interval * 1.5, LONGEST_POLL)
    return record, True


def run_action(daemon, params, check_mode=False, clock=time.monotonic, sleep=time.sleep):
    """The module's result for one action on one daemon; never raises for the daemon's faults."""
    action = params['action']
    result = empty_result(action, daemon.url)
    try:
        return _run_action(daemon, params, check_mode, clock, sleep, result)
    except Unreachable as e:
        result.update(failed=True, unreachable=True, changed=False,
                      msg='cannot reach the daemon at %s: %s' % (daemon.url, e))
    except ApiError as e:
        if e.status == 403:
            e = 'refused the token: %s' % e.text
        result.update(failed=True, changed=False,
                      msg='the runs API of %s answered %s' % (daemon.url, e))
    return result


def _fail(result, msg):
    result.update(failed=True, changed=False, msg=msg)
    return result


def _run_action(daemon, params, check_mode, clock, sleep, result):
    action = params['action']
    fault = check_values(action, params)
    if fault:
        return _fail(result, fault)
    if check_mode:
        # Reachability and the token are checked; nothing runs.
        daemon.runs(limit=1)
        words = ' '.join('%s=%s' % (n, params[n]) for n in VALUE_NAMES if params.get(n) not in (None, ''))
        result.update(changed=changes_host(action),
                      msg='would run %s%s on %s' % (action, ' ' + words if words else '', daemon.url))
        return result

    # A synchronous action's reply comes when its script ends.
    wait = None if action in BACKGROUND_ACTIONS else max(daemon.timeout, params.get('timeout', 3600))
    reply = daemon.post_action(action, params, timeout=wait)
    result.update(reply_code=reply.code, reply_message=reply.message, run_id=reply.run_id)
    if reply.status == 403 or reply.code == CODE_WRONG_TOKEN:
        return _fail(result, 'the daemon at %s refused the token (reply code %s): use the content '
                     'of installer.token in its state folder' % (daemon.url, CODE_WRONG_TOKEN))
    if reply.code is None:
        if reply.status == 200 and not reply.body.strip():
            return _fail(result, 'the daemon at %s does not know the action %s' % (daemon.url, action))
        return _fail(result, 'unexpected reply from %s/installer: HTTP status %s: %s' % (
            daemon.url, reply.status, to_text(reply.body[:200], errors='surrogate_or_replace')))
    if reply.code == CODE_BUSY:
        return _fail(result, 'the daemon at %s refused %s (reply code %s): a background run is '
                     'already going; wait for its end (installer.server.runs_info lists it) and '
                     'run again' % (daemon.url, action, CODE_BUSY))

    count = params.get('output_lines', 20)
    if not reply.run_id:
        # asyncOutput, or a refusal that ran nothing: the reply's lines are all there is.
        result['output_tail'] = reply.message[-count:] if count > 0 else []
        if reply.code != CODE_SUCCESS:
            return _fail(result, '%s failed with reply code %s: %s' % (
                action, reply.code, ' | '.join(reply.message)))
        result['msg'] = '%s answered %d lines' % (action, len(reply.message))
        return result

    timed_out = False
    cancelled = None
    if reply.code == CODE_SUCCESS and action in BACKGROUND_ACTIONS and params.get('follow', True):
        timeout = params.get('timeout', 3600)
        record, timed_out = follow(daemon, reply.run_id, timeout, clock, sleep)
        if timed_out and params.get('cancel_on_timeout'):
            status, answer = daemon.cancel(reply.run_id)
            if status == 202:
                cancelled = 'cancelled it'
                record, still = follow(daemon, reply.run_id, CANCEL_WAIT, clock, sleep)
                if still:
                    cancelled += ', but it had not ended %d s later' % CANCEL_WAIT
            elif status == 409:
                # It ended between the last look and the cancel: its own end counts.
                record, timed_out = daemon.record(reply.run_id), False
            else:
                cancelled = 'cancelling it failed: HTTP status %s: %s' % (status, answer)
    else:
        record = daemon.record(reply.run_id)
    if record is not None:
        fill_record(result, record)
        if record.get('output_kept', True):
            result['output_tail'] = daemon.output_tail(reply.run_id, record.get('lines'), count)

    summary = run_summary(action, result)
    if timed_out:
        gave_up = '%s run %s did not end within %s s' % (action, reply.run_id, params.get('timeout', 3600))
        if cancelled:
            return _fail(result, '%s; %s: %s' % (gave_up, cancelled, summary))
        return _fail(result, '%s; it goes on on the host (cancel_on_timeout: true cancels it)' % gave_up)
    if reply.code != CODE_SUCCESS:
        return _fail(result, '%s (reply code %s)' % (summary, reply.code))
    if result['state'] not in ('succeeded', 'running'):
        return _fail(result, summary)
    result['changed'] = changes_host(action)
    if result['state'] == 'running':
        result['msg'] = '%s run %s started; not followed' % (action, result['run_id'])
    else:
        result['msg'] = summary
    return result


def daemon_argument_spec():
    """The options that say which daemon to talk to and how, shared by the modules."""
    return dict(
        url=dict(type='str'),
        host=dict(type='str'),
        port=dict(type='int', default=38881),
        https=dict(type='bool', default=False),
        token=dict(type='str', no_log=True),
        token_file=dict(type='path', no_log=False),
        validate_certs=dict(type='bool', default=True),
        ca_path=dict(type='path'),
        client_cert=dict(type='path'),
        client_key=dict(type='path', no_log=False),
        http_timeout=dict(type='int', default=60),
    )


DAEMON_OPTION_RULES = dict(
    mutually_exclusive=[('url', 'host'), ('token', 'token_file')],
    required_one_of=[('url', 'host'), ('token', 'token_file')],
    required_by=dict(client_key='client_cert'),
)


def read_token(path):
    """The token in a file, without its line end; ValueError says why there is none."""
    try:
        with open(path, 'rb') as f:
            token = to_text(f.read(4096), errors='surrogate_or_strict').strip()
    except (IOError, OSError) as e:
        raise ValueError('cannot read the token file %s: %s' % (path, to_native(e.strerror or e)))
    except UnicodeError:
        raise ValueError('the token file %s does not hold text' % path)
    if not token:
        raise ValueError('the token file %s is empty' % path)
    return token


def daemon_from_module(module):
    """The Daemon a module's options name; fails the module when its token cannot be had."""
    p = module.params
    token = p['token']
    if token is None:
        try:
            token = read_token(p['token_file'])
        except ValueError as e:
            module.fail_json(msg=to_native(e))
        module.no_log_values.add(token)
    return Daemon(base_url(p), token, validate_certs=p['validate_certs'], ca_path=p['ca_path'],
                  client_cert=p['client_cert'], client_key=p['client_key'], timeout=p['http_timeout'])
