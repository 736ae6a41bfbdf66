// Runs cdk-nag's AwsSolutions and Serverless packs on one CloudFormation
// template (JSON, intrinsics in their long forms), included as it is with
// CfnInclude, and a pack of cdk-nag's two rules of public Lambda access,
// which neither of those applies (PublicAccess: a function URL without
// IAM auth, a function permission for anyone), and prints the findings as
// a JSON list of {rule, resource, level, message}. A finding acknowledged in its resource's Metadata
// (cdk_nag rules_to_suppress, each with a reason) is not printed.
//
//   NODE_PATH=<node_modules> node check.js TEMPLATE.json
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { App, Aspects, CfnResource, Stack } = require('aws-cdk-lib');
const { CfnInclude } = require('aws-cdk-lib/cloudformation-include');
const { AwsSolutionsChecks, NagMessageLevel, NagPack, ServerlessChecks, rules } = require('cdk-nag');

// cdk-nag's rules of a function open to anyone, as its compliance packs
// word them.
class PublicAccessChecks extends NagPack {
  constructor(props) {
    super(props);
    this.packName = 'PublicAccess';
  }

  visit(node) {
    if (!(node instanceof CfnResource)) return;
    this.applyRule({
      info: 'The Lambda function URL allows for public, unauthenticated access.',
      explanation: 'AWS Lambda function URLs allow you to invoke your function via a HTTPS end-point, setting the authentication to NONE allows anyone on the internet to invoke your function.',
      level: NagMessageLevel.ERROR,
      rule: rules.lambda.LambdaFunctionUrlAuth,
      node,
    });
    this.applyRule({
      info: 'The Lambda function permission grants public access.',
      explanation: 'Public access allows anyone on the internet to perform unauthenticated actions on your function and can potentially lead to degraded availability.',
      level: NagMessageLevel.ERROR,
      rule: rules.lambda.LambdaFunctionPublicAccessProhibited,
      node,
    });
  }
}

const [templateFile] = process.argv.slice(2);
const outdir = fs.mkdtempSync(path.join(os.tmpdir(), 'rule-packs-'));
try {
  const app = new App({ outdir });
  const stack = new Stack(app, 'Checked');
  new CfnInclude(stack, 'Template', { templateFile });
  Aspects.of(app).add(new AwsSolutionsChecks());
  Aspects.of(app).add(new ServerlessChecks());
  Aspects.of(app).add(new PublicAccessChecks());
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
