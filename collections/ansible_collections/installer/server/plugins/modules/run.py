#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 installer-server developers
# MIT License (see LICENSE in the collection or https://opensource.org/licenses/MIT)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: run
short_description: Run an action of an installer-server daemon and follow its run to the end
version_added: 0.1.0
description:
  - Asks a host's installer-server daemon to run one action of its control script, through the
    daemon's HTTP API (C(POST /installer)), and reports how the run ended from its record
    (C(/runs/ID)), that is its state, exit code, duration and the last lines of its output.
  - The background actions (C(start), C(downloadImage), C(downloadLatestImage)) answer at once;
    the module follows their run to its end (I(follow)), quietly, for up to I(timeout) seconds.
  - The task fails when the run did not succeed, with the exit code and the output's last lines
    in C(msg). A refusal (C(100001) busy, C(999999) wrong token) says so in its own words. A daemon
    that cannot be reached, or whose certificate is not trusted, makes the host unreachable.
  - C(changed) is true for the actions that change the host (C(start), the downloads,
    C(install), C(update), C(stop)) when their run succeeded, and never for the others (C(status),
    C(check), C(checkHealth), C(checkStartImage), C(checkImage), C(checkServerLatest),
    C(listImage), C(log), C(consoleLog), C(serverInfo), C(asyncOutput)).
  - The token file and relative certificate paths are read on the controller, by the module's
    action plugin.
author:
  - installer-server developers (@installer-server)
options:
  action:
    description:
      - The action, as the daemon's C(/installer) endpoint names it.
    type: str
    required: true
    choices: [asyncOutput, check, checkHealth, checkImage, checkServerLatest, checkStartImage,
              consoleLog, downloadImage, downloadLatestImage, install, listImage, log, serverInfo,
              start, status, stop, update]
  service:
    description:
      - The service, for C(update) and C(checkImage) (required), C(downloadImage),
        C(downloadLatestImage), C(listImage) and C(checkServerLatest).
    type: str
  version:
    description:
      - The version, for C(update) and C(checkImage) (required), and the downloads (with I(service)).
    type: str
  addr:
    description:
      - The product's address, for C(install) (required).
    type: str
  community:
    description:
      - For C(start), the version of C(community) to apply first.
    type: str
  doc:
    description:
      - For C(start), the version of C(doc) to apply first.
    type: str
  logservice:
    description:
      - For C(log), the service whose log to read.
    type: str
  logcount:
    description:
      - For C(log), how many lines to read. Without I(logservice) the daemon gives it to the
        script as its first value, in the service's place.
    type: str
  follow:
    description:
      - For a background action, whether to wait for its run to end. Without it the task reports
        the run as C(running) once the daemon has started it.
    type: bool
    default: true
  timeout:
    description:
      - Seconds to follow a run before giving up; the task then fails and the run goes on, unless
        I(cancel_on_timeout) is set.
      - For a synchronous action, how long to wait for the daemon's reply (the script runs that
        long); such a run cannot be cancelled by the module.
    type: int
    default: 3600
  cancel_on_timeout:
    description:
      - When following gives up, cancel the run (C(POST /runs/ID/cancel)) and wait up to 60 s more
        for its end, which is then reported (state C(cancelled)).
    type: bool
    default: false
  output_lines:
    description:
      - How many of the run's last output lines to return in C(output_tail) and quote in C(msg)
        when it failed. Only those lines are read from the daemon.
    type: int
    default: 20
extends_documentation_fragment:
  - installer.server.daemon
notes:
  - Check mode runs nothing. It checks that the daemon answers and takes the token, and says what
    would run; C(changed) is then whether that action would change the host.
  - Give the options as a mapping, not as C(key=value) words, since C(action) is also a word of
    Ansible's own task syntax; on the command line, C(ansible -m installer.server.run -a) takes
    them as JSON.
seealso:
  - module: installer.server.runs_info
'''

EXAMPLES = r'''
- name: Start the product on every host, two at a time, and wait for each start's end
  hosts: installers
  connection: local
  gather_facts: false
  serial: 2
  tasks:
    - name: Start
      installer.server.run:
        url: "{{ installer_url }}"
        token_file: "{{ inventory_dir }}/tokens/{{ inventory_hostname }}.token"
        ca_path: "{{ inventory_dir }}/installer-ca.pem"
        action: start
        timeout: 900
        cancel_on_timeout: true
      register: started

- name: Change a service's version on a daemon behind a TLS proxy, token from a vault
  installer.server.run:
    url: https://app2.example.org
    token: "{{ vault_installer_tokens['app2.example.org'] }}"
    action: update
    service: web
    version: 1.2.0
  delegate_to: localhost

- name: Read the status (never changed)
  installer.server.run:
    host: 127.0.0.1
    token_file: /var/lib/installer-server/installer.token
    action: status
  register: status

- name: Pull an image and only start it, without waiting
  installer.server.run:
    url: "{{ installer_url }}"
    token_file: tokens/app1.token
    action: downloadImage
    service: web
    version: 1.2.0
    follow: false
'''

RETURN = r'''
run_id:
  description: The id of the run the daemon started (its reply's C(X-Run-Id)); for C(start), the background C(startall) run.
  returned: when the action started a run
  type: str
  sample: 0000018d2f3a9b10
state:
  description: The run's state, C(running), C(succeeded), C(failed), C(lost), C(cancelled) or C(timed_out).
  returned: when the action started a run
  type: str
  sample: succeeded
exit_code:
  description: The script's exit status, or null (running, ended by a signal, could not start).
  returned: when the action started a run
  type: int
  sample: 0
signal:
  description: The signal that ended the run, or null.
  returned: when the action started a run
  type: str
  sample: null
duration_ms:
  description: How long the run took, in milliseconds; null while it runs.
  returned: when the action started a run
  type: int
  sample: 3042
started_at:
  description: When the run started, RFC 3339 UTC.
  returned: when the action started a run
  type: str
  sample: "2026-12-15T10:00:00.000Z"
ended_at:
  description: When the run ended, RFC 3339 UTC; null while it runs.
  returned: when the action started a run
  type: str
  sample: "2026-12-15T10:00:03.042Z"
reply_code:
  description: The code of the daemon's reply envelope (C(100000) for success).
  returned: when the daemon answered the action
  type: int
  sample: 100000
reply_message:
  description: The lines of the daemon's reply envelope.
  returned: when the daemon answered the action
  type: list
  elements: str
  sample: ["The background process is starting:startall"]
output_tail:
  description: The last I(output_lines) lines of the run's output (for C(asyncOutput), of its reply).
  returned: always
  type: list
  elements: str
  sample: ["starting db 1.0.0", "all services started"]
record:
  description: The run's whole record, as C(GET /runs/ID) gives it.
  returned: when the action started a run
  type: dict
  sample: {"id": "0000018d2f3a9b10", "kind": "background", "action": "start", "state": "succeeded", "exit_code": 0}
action:
  description: The action asked.
  returned: always
  type: str
  sample: start
url:
  description: The daemon's address.
  returned: always
  type: str
  sample: https://app1.example.org:38881
unreachable:
  description: True when the daemon could not be reached or its certificate was not trusted.
  returned: when the host is unreachable
  type: bool
  sample: true
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.installer.server.plugins.module_utils.installer_api import (
    ACTIONS, DAEMON_OPTION_RULES, daemon_argument_spec, daemon_from_module, run_action)


def main():
    argspec = daemon_argument_spec()
    argspec.update(
        action=dict(type='str', required=True, choices=list(ACTIONS)),
        service=dict(type='str'),
        version=dict(type='str'),
        addr=dict(type='str'),
        community=dict(type='str'),
        doc=dict(type='str'),
        logservice=dict(type='str'),
        logcount=dict(type='str'),
        follow=dict(type='bool', default=True),
        timeout=dict(type='int', default=3600),
        cancel_on_timeout=dict(type='bool', default=False),
        output_lines=dict(type='int', default=20),
    )
    module = AnsibleModule(argument_spec=argspec, supports_check_mode=True, **DAEMON_OPTION_RULES)
    result = run_action(daemon_from_module(module), module.params, module.check_mode)
    if result.pop('failed', False):
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
