// Runs cdk-nag's AwsSolutions and Serverless packs on one CloudFormation
// template (JSON, intrinsics in their long forms), included as it is with
// CfnInclude, and prints the findings as a JSON list of {rule, resource,
// level, message}. A finding acknowledged in its resource's Metadata
// (cdk_nag rules_to_suppress, each with a reason) is not printed.
//
//   NODE_PATH=<node_modules> node check.js TEMPLATE.json
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { App, Aspects, Stack } = require('aws-cdk-lib');
const { CfnInclude } = require('aws-cdk-lib/cloudformation-include');
const { AwsSolutionsChecks, ServerlessChecks } = require('cdk-nag');

const [templateFile] = process.argv.slice(2);
const outdir = fs.mkdtempSync(path.join(os.tmpdir(), 'rule-packs-'));
try {
  const app = new App({ outdir });
  const stack = new Stack(app, 'Checked');
  new CfnInclude(stack, 'Template', { templateFile });
  Aspects.of(app).add(new AwsSolutionsChecks());
  Aspects.of(app).add(new ServerlessChecks());
  const messages = app.synth().getStackByName('Checked').messages;
  const findings = messages
    .filter((message) => message.level === 'error' || message.level === 'warning')
    .map((message) => {
      const text = String(message.entry.data);
      return {
        rule: text.split(': ')[0],
        resource: message.id.split('/').pop(),
        level: message.level,
        message: text.split('\n')[0],
      };
    });
  process.stdout.write(JSON.stringify(findings));
} finally {
  fs.rmSync(outdir, { recursive: true, force: true });
}
