#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 installer-server developers
# MIT License (see LICENSE in the collection or https://opensource.org/licenses/MIT)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: runs_info
short_description: List the runs of an installer-server daemon
version_added: 0.1.0
description:
  - Reads a daemon's run records (C(GET /runs)), newest first, for reports and for C(until)
    conditions. Never changes anything.
  - The read-only token (C(installer.readonly.token)) is enough.
author:
  - installer-server developers (@installer-server)
options:
  action:
    description:
      - Only the runs of this action (as the record's C(action) names it, such as C(start)).
    type: str
  limit:
    description:
      - At most this many runs, 1 to 1000; the daemon's default is 50.
    type: int
  before:
    description:
      - Only runs older than the run of this id, to page through the list.
    type: str
extends_documentation_fragment:
  - installer.server.daemon
'''

EXAMPLES = r'''
- name: The last ten starts of a host
  installer.server.runs_info:
    url: "{{ installer_url }}"
    token_file: "{{ inventory_dir }}/tokens/{{ inventory_hostname }}.token"
    action: start
    limit: 10
  register: starts

- name: Wait until no background run is going on the host
  installer.server.runs_info:
    url: "{{ installer_url }}"
    token_file: "{{ inventory_dir }}/tokens/{{ inventory_hostname }}.token"
    limit: 20
  register: recent
  until: recent.runs | selectattr('kind', 'equalto', 'background') | selectattr('state', 'equalto', 'running') | list | length == 0
  retries: 30
  delay: 10
'''

RETURN = r'''
runs:
  description: The records, newest first; each as C(GET /runs/ID) gives it (see the daemon's API reference).
  returned: success
  type: list
  elements: dict
  sample: [{"id": "0000018d2f3a9b10", "kind": "background", "action": "start", "state": "succeeded", "exit_code": 0}]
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
    DAEMON_OPTION_RULES, ApiError, Unreachable, daemon_argument_spec, daemon_from_module)


def main():
    argspec = daemon_argument_spec()
    argspec.update(
        action=dict(type='str'),
        limit=dict(type='int'),
        before=dict(type='str'),
    )
    module = AnsibleModule(argument_spec=argspec, supports_check_mode=True, **DAEMON_OPTION_RULES)
    daemon = daemon_from_module(module)
    p = module.params
    try:
        runs = daemon.runs(action=p['action'], limit=p['limit'], before=p['before'])
    except Unreachable as e:
        module.fail_json(msg='cannot reach the daemon at %s: %s' % (daemon.url, e), url=daemon.url,
                         unreachable=True)
    except ApiError as e:
        module.fail_json(msg='the runs API of %s answered %s' % (daemon.url, e), url=daemon.url)
    module.exit_json(changed=False, runs=runs, url=daemon.url)


if __name__ == '__main__':
    main()
